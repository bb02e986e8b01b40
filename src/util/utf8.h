// The one UTF-8 check: names, request bodies, files we read and the quick JSON record reader.
#pragma once
#include <cstddef>
#include <string_view>

namespace zeri::util {

// The length of the well-formed UTF-8 sequence of 2 to 4 bytes that starts at `p` (before
// `end`), or 0: no overlong forms, no surrogates, nothing above U+10FFFF. Out of line on purpose:
// scanners keep their ASCII loop inline and come here only for a byte of 0x80 and above.
std::size_t utf8_sequence_length(const char* p, const char* end) noexcept;

// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace zeri::util
