/*
 * Turns a page number's text into a 16-bit value, or nullopt when it is malformed or too large.
 */
#include "ws/forward/page.h"

namespace zeri::ws::forward {

std::optional<std::uint16_t> parse_page(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n never exceeds 655359 and cannot wrap.
        if (n > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
}


}  // namespace zeri::ws::forward
