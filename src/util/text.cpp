#include "util/text.h"

#include <algorithm>

#include <cstdint>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/names.h"

namespace zeri::util {

std::string to_upper(std::string_view text) {
    // Plain ASCII (every protocol word) needs no Unicode tables.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    if (!is_valid_utf8(text)) return std::string(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zeri::util
