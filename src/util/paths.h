// Paths below a root, built from texts that come from outside.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zeri::util {

// A relative path of "/"-separated segments, none of them empty, "." or "..", none holding "\\"
// or NUL. The empty text is refused too: a caller that takes it for its root says so itself.
bool is_safe_relative_path(std::string_view rel);

// The real path of `path` (every link and "." or ".." resolved) when it is the real path of
// `root` or lies below it. Otherwise why not: the system's text when either does not resolve, or
// that it leads outside. Checked after the joining, so a link inside the root that points out of
// it is refused as well.
std::expected<std::filesystem::path, std::string> resolve_under(const std::filesystem::path& root,
                                                                const std::filesystem::path& path);

}  // namespace zeri::util
