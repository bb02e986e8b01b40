/*
 * Checks UTF-8 by walking the text: is_valid_utf8() steps over ASCII itself and asks
 * utf8_sequence_length() about any other byte, advancing by the length returned or failing on 0.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace zeri::util {

// `p` must be before `end`, as the lead byte is read unchecked. ASCII and stray continuation bytes
// give 0 too.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
    // Second bytes are narrowed by the lead where the table of well-formed sequences says so.
    const auto at = [&](std::size_t i, unsigned lo, unsigned hi) {
        if (static_cast<std::size_t>(end - p) <= i) return false;
        const auto c = static_cast<unsigned char>(p[i]);
        return c >= lo && c <= hi;
    };
    const auto lead = static_cast<unsigned char>(*p);
    if (lead >= 0xC2 && lead <= 0xDF) return at(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 80 80 would be overlong and ED A0 80 a surrogate, so E0 needs a second byte from A0
        // and ED one up to 9F.
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        return at(1, lo, hi) && at(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        return at(1, lo, hi) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) noexcept {
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p != end) {
        // ASCII runs eight bytes at a time
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, sizeof x);
            // A top bit set in any of the eight bytes ends the fast run, whatever the byte order;
            // the code below then steps over the ASCII in front of it singly.
            if (x & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

}  // namespace zeri::util
