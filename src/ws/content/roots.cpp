/*
 * Decides whether a path lies inside a content node and opens it there. The path is resolved to
 * its real form, matched against the roots as whole components, and then opened again relative to
 * the root that matched. For a name to be made or removed, the parent alone goes through this and
 * the last component is handed back unresolved. The roots are read from the configuration at each
 * call, so a changed node counts from the next call on.
 */
#include "ws/content/roots.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/json.h"
#include "util/paths.h"

namespace zeri::ws::content {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, int> real_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(errno);
    return fs::path(real.get());
}

// `p` is `root` or below it, both real paths.
bool at_or_below(const fs::path& p, const fs::path& root) {
    const std::string& a = p.native();
    const std::string& r = root.native();
    if (a == r) return true;
    if (r == "/") return true;
    // The byte after the root must be a slash: "/srv/media2" starts with "/srv/media" but is not
    // below it. The root "/" ends in its slash already and is handled above.
    return a.size() > r.size() && a.starts_with(r) && a[r.size()] == '/';
}

// The root `real` lies at or below, and where below it ("." for the root itself).
std::optional<std::pair<fs::path, std::string>> root_of(const fs::path& real) {
    // The first match in stored order wins, also where one root lies inside another.
    for (auto& root : node_roots()) {
        if (!at_or_below(real, root)) continue;
        const auto& a = real.native();
        const auto& r = root.native();
        // For the root "/srv/media" the path "/srv/media/a/b" gives "a/b": the root's 10 bytes and
        // the slash are cut off. Under "/" a single byte goes.
        std::string rel = a.size() == r.size() ? std::string(".") : a.substr(r == "/" ? 1 : r.size() + 1);
        return std::pair{std::move(root), std::move(rel)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> node_roots() {
    std::vector<fs::path> out;
    auto doc = json::read_document(fs::path("conf") / "content.json");
    // Without a readable array there are no roots, and paths that resolve are then refused as
    // outside.
    if (!doc || !doc->is_array()) return out;
    for (const auto& node : doc->get_array()) {
        const auto* obj = node.if_object();
        const auto* path = obj ? obj->if_contains("path") : nullptr;
        if (!path || !path->is_string() || path->get_string().empty()) continue;
        if (auto real = real_path(std::string(path->get_string()))) out.push_back(std::move(*real));
    }
    return out;
}

std::expected<Opened, int> open_under_roots(std::string_view path, int flags) {
    if (path.empty()) return std::unexpected(ENOENT);
    // realpath takes a C string and would stop at a NUL, so a shorter path than the one given
    // would be checked.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(kOutside);
    auto real = real_path(std::string(path));
    if (!real) return std::unexpected(real.error());
    auto below = root_of(*real);
    if (!below) return std::unexpected(kOutside);
    auto fd = util::open_beneath(below->first, below->second, flags);
    // EXDEV is how the open reports that the path led out of the root's directory.
    if (!fd) return std::unexpected(fd.error() == EXDEV ? kOutside : fd.error());
    return Opened{std::move(*fd), std::move(*real)};
}

std::string refusal_text(int why) {
    if (why == kOutside) return "outside the content nodes";
    return std::strerror(why);
}

std::expected<Entry, int> entry_under_roots(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(kOutside);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b". "/"
    // leaves an empty name and is refused below.
    const auto slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
    if (parent.empty()) parent = "/";
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::unexpected(kOutside);
    auto opened = open_under_roots(parent, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    return Entry{std::move(opened->fd), std::move(opened->real), std::string(name)};
}

bool is_root(const fs::path& real) {
    for (const auto& root : node_roots())
        if (real == root) return true;
    return false;
}

}  // namespace zeri::ws::content
