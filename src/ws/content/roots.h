// The content file manager works only inside the content nodes' roots (conf/content.json).
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::ws::content {

// The real paths of the content nodes' roots that exist, in stored order.
std::vector<std::filesystem::path> node_roots();

// Why a path was not taken: the system's errno when it does not resolve, or kOutside.
inline constexpr int kOutside = -1;

// `path` (absolute, or relative to the working directory) resolved through every link, when it
// is a root or lies below one.
std::expected<std::filesystem::path, int> existing_under_roots(std::string_view path);

// A path whose last component is to be made, removed or written without being followed: its
// parent resolved (at or below a root) and the last component (one name, not "." or "..").
struct Entry {
    std::filesystem::path parent;  // real path
    std::string name;
    std::filesystem::path full() const { return parent / name; }
};
// A path that names no single last component ("", "/", "a/..") is kOutside too.
std::expected<Entry, int> entry_under_roots(std::string_view path);
// The log and reply word for a refusal: the system's text, or that it is outside the nodes.
std::string refusal_text(int why);

// The real path is one of the roots themselves (never removed).
bool is_root(const std::filesystem::path& real);

}  // namespace zeri::ws::content
