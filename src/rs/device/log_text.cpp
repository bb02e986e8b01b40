/*
 * Checks text byte by byte for the log, so one newline or one UTF-8 byte has the whole text
 * quoted, while empty text stays empty.
 */
#include "rs/device/log_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace zeri::rs::device {

std::string shown(std::string_view text) {
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (printable) return std::string(text);
    return fmt::format("{:?}", text);
}

}  // namespace zeri::rs::device
