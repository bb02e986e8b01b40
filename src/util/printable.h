// Outside text (names, paths, URLs, header and query values) as a log line shows it.
#pragma once
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace zeri::util {

// Control characters (below 0x20 but tab, and 0x7F) are written as \n, \r or \xHH: a name
// sent by a client can neither end the line it is logged in nor write bytes a terminal acts on.
// Bytes of 0x80 and above that are not part of well-formed UTF-8 are written as \xHH too, so a
// log file stays valid UTF-8. Everything else is kept, so a clean name (Chinese ones too) reads
// as it was sent.
struct Printable {
    std::string_view text;
};
inline Printable printable(std::string_view text) { return {text}; }

// The escaped text itself, for texts built before they are logged.
std::string printable_text(std::string_view text);
// Only the bytes that are not part of well-formed UTF-8 escaped (\xHH), control characters
// kept: what the logger makes of a whole line that a file path or name left invalid.
std::string utf8_text(std::string_view text);
bool needs_escape(char c);
// The escape of one byte (at most 4 bytes of text).
std::string_view escape_of(char c, char (&buf)[4]);
// The length of the run at the start of `text` that is kept as it stands: whole UTF-8 sequences
// and ASCII that needs no escape (any ASCII with `keep_controls`). The byte after the run (if
// any) is escaped.
std::size_t kept_prefix(std::string_view text, bool keep_controls = false) noexcept;

// `text` written to `out` with what kept_prefix does not keep escaped, one byte at a time.
template <class Out>
Out write_escaped(Out out, std::string_view text, bool keep_controls) {
    while (!text.empty()) {
        const std::size_t clean = kept_prefix(text, keep_controls);
        out = std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(clean), out);
        if (clean == text.size()) break;
        char buf[4];
        const auto esc = escape_of(text[clean], buf);
        out = std::copy(esc.begin(), esc.end(), out);
        text.remove_prefix(clean + 1);
    }
    return out;
}

}  // namespace zeri::util

template <>
struct fmt::formatter<zeri::util::Printable> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(const zeri::util::Printable& p, Context& ctx) const {
        return zeri::util::write_escaped(ctx.out(), p.text, false);
    }
};
