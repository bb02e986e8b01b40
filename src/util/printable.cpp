/*
 * Decides which bytes of a text may stand in a log line and how the others are spelled.
 * kept_prefix measures the run that can be copied whole, and write_escaped alternates such runs
 * with single escapes from escape_of.
 */
#include "util/printable.h"

#include "util/utf8.h"

#include <iterator>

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
    // This view points into the caller's buffer and lasts only as long as it; 0x1B gives "\x1b".
    return {buf, 4};
}

std::size_t kept_prefix(std::string_view text, bool keep_controls) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            if (!keep_controls && needs_escape(*p)) break;
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence_length(p, end);
        // Zero means no well-formed sequence starts here, so the run ends before this byte.
        if (n == 0) break;
        p += n;
    }
    return static_cast<std::size_t>(p - text.data());
}

std::string utf8_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    write_escaped(std::back_inserter(out), text, true);
    return out;
}

std::string printable_text(std::string_view text) { return fmt::format("{}", printable(text)); }

}  // namespace zeri::util
