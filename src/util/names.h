// The one validator for names that come from outside and end up in paths or URLs.
#pragma once
#include <cstddef>
#include <string_view>

namespace zeri::util {

// Longest name in bytes. Files are made from names with suffixes (".stream", ".target") and
// the atomic writer's temporary names add ".tmp.<pid>.<counter>" around those: the longest, 41
// bytes more than the name, must still fit the file system's 255-byte limit.
inline constexpr std::size_t kMaxNameBytes = 200;

// A single path segment: not empty, not "." or "..", no "/", "\\", NUL or other control
// character, valid UTF-8, at most kMaxNameBytes bytes.
bool is_valid_name(std::string_view name);

}  // namespace zeri::util
