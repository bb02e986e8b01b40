// Paths below a root, built from texts that come from outside.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace zeri::util {

// A relative path of "/"-separated segments, none of them empty, "." or "..", none holding "\\"
// or NUL. The empty text is refused too: a caller that takes it for its root says so itself.
bool is_safe_relative_path(std::string_view rel);

// `relative` below the directory `root` (or the open directory `dir`), opened with `flags` (and
// `mode` when they create) only when its path, symbolic links followed, stays below it: absolute
// links and ".." that climb out are refused with EXDEV. One resolution in the kernel, so nothing
// can swap a link between a check and the open ("." is the directory itself, an absolute
// `relative` is refused). The errno when it fails.
std::expected<Fd, int> open_beneath(const std::filesystem::path& root, std::string_view relative, int flags,
                                    unsigned mode = 0);
std::expected<Fd, int> open_beneath(int dir, std::string_view relative, int flags, unsigned mode = 0);

// Removes the entry `name` of the open directory `dir`: a file, a link (as a link, its target
// untouched) or a directory with everything below it. Each step is relative to a directory already
// open and no link is ever followed, so a link swapped in anywhere meanwhile is removed as itself,
// never walked through. `name` is one component ("", "." and ".." and names holding "/" are
// EINVAL). The first errno met; what could be removed is removed all the same.
std::expected<void, int> remove_beneath(int dir, std::string_view name);

// Where `path` lies below `root` by their texts alone, both made absolute and normal ("." for
// `root` itself), for open_beneath to open; nothing when it does not lie below. No link is
// followed here: open_beneath refuses the ones that lead out.
std::optional<std::string> relative_below(const std::filesystem::path& root, const std::filesystem::path& path);

// Why open_beneath failed, in words: the system's, or that the path leads outside its root.
std::string beneath_error(int err);

}  // namespace zeri::util
