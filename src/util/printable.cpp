#include "util/printable.h"

namespace zeri::util {

bool needs_escape(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

std::string_view escape_of(char c, char (&buf)[4]) {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    constexpr std::string_view kHex = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    buf[0] = '\\';
    buf[1] = 'x';
    buf[2] = kHex[u >> 4];
    buf[3] = kHex[u & 0xF];
    return {buf, 4};
}

std::string printable_text(std::string_view text) { return fmt::format("{}", printable(text)); }

}  // namespace zeri::util
