// The content file manager works only inside the content nodes' roots (conf/content.json).
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"

namespace zeri::ws::content {

// The real paths of the content nodes' roots that exist, in stored order.
std::vector<std::filesystem::path> node_roots();

// Why a path was not taken: the system's errno when it does not resolve, or kOutside.
inline constexpr int kOutside = -1;

// `path` (absolute, or relative to the working directory) opened with `flags` when it is a root
// or lies below one, links followed. Its real path picks the root; the open itself is made below
// that root's directory, so a link swapped in after the check can not lead it out (kOutside).
struct Opened {
    util::Fd fd;
    std::filesystem::path real;
};
std::expected<Opened, int> open_under_roots(std::string_view path, int flags);

// A path whose last component is to be made, removed or written without being followed: its
// parent opened (at or below a root, as open_under_roots) and the last component (one name, not
// "." or "..").
struct Entry {
    util::Fd parent;
    std::filesystem::path parent_real;
    std::string name;
    std::filesystem::path full() const { return parent_real / name; }
};
// A path that names no single last component ("", "/", "a/..") is kOutside too.
std::expected<Entry, int> entry_under_roots(std::string_view path);
// The log and reply word for a refusal: the system's text, or that it is outside the nodes.
std::string refusal_text(int why);

// The real path is one of the roots themselves (never removed).
bool is_root(const std::filesystem::path& real);

}  // namespace zeri::ws::content
