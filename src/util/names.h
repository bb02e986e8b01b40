// The one validator for names that come from outside and end up in paths or URLs.
#pragma once
#include <string_view>

namespace zeri::util {

// A single path segment: not empty, not "." or "..", no "/", "\\", NUL or other control
// character, valid UTF-8, at most 255 bytes.
bool is_valid_name(std::string_view name);

}  // namespace zeri::util
