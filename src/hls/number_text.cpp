/*
 * Formats playlist numbers with std::to_chars, whose output ignores the locale.
 */
#include "hls/number_text.h"

#include <charconv>

namespace zeri::hls {

namespace {
template <class F>
std::string shortest_fixed(F v) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace

// Stays float: widened to double, 0.1f would print as 0.10000000149011612.
std::string number_text(float v) { return shortest_fixed(v); }
std::string number_text(double v) { return shortest_fixed(v); }

}  // namespace zeri::hls
