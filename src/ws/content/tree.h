// Removing a directory tree without ever following a symbolic link.
#pragma once
#include <string>
#include <system_error>

namespace zeri::ws::content {

// Removes `name` in the directory `dirfd`: a link or file as itself, a directory with all below
// it (each level opened with O_NOFOLLOW, entries removed with unlinkat). Stops at the first
// failure, leaving removed what was removed.
std::error_code remove_tree_at(int dirfd, const std::string& name);

}  // namespace zeri::ws::content
