// Text helpers shared by the servers.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::util {

// The text cut at every `sep`, empty pieces kept: "a,,b" gives "a", "", "b" and "" one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep);

// Full Unicode upper-casing in the root locale, so the outcome never depends on the host's locale
// ("ß" becomes "SS"). Text that is not valid UTF-8 comes back unchanged.
std::string to_upper(std::string_view text);

// The text with & < > " ' written as entity references, for XML and HTML text and attribute values.
std::string escape_markup(std::string_view text);

// Decodes %XX escapes; `plus_as_space` for form-style text. Invalid escapes stay as written.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those in `kept` as %XX.
std::string percent_encode(std::string_view text, std::string_view kept = {});

// A protocol word as to_upper sees it, for comparing with upper-case ASCII words. ASCII text
// (every real protocol word) is compared in place; anything else is upper-cased once by to_upper,
// whose full mapping can still turn it into such a word.
class UpperCased {
public:
    explicit UpperCased(std::string_view text);
    bool is(std::string_view upper) const;

private:
    std::string_view ascii_;
    std::optional<std::string> other_;
};

}  // namespace zeri::util
