#include "util/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>
#include <string>
#include <system_error>

#include "util/files.h"

namespace zeri::util {

bool is_safe_relative_path(std::string_view rel) {
    if (rel.empty()) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own bound

// Pushes the components of `path` in front of `todo`, in order ("" and "." left out).
void push_front_components(std::deque<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view seg = path.substr(start, slash - start);
        if (!seg.empty() && seg != ".") parts.emplace_back(seg);
        start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link_at(int dir, const std::string& name) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The walk the kernel refuses: one component at a time from `root`, each opened without following
// a link, a link read and its target walked in turn, "/" in a link meaning the real path of the
// root (a link that names a place below the root by its full path is followed; anything else that
// leads out is EXDEV). Every step is relative to a directory already open, so nothing can be
// swapped behind it.
std::expected<Fd, int> walk_beneath(int root, std::string_view relative, int flags, unsigned mode) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", root);
    std::error_code ec;
    const std::filesystem::path real_root = std::filesystem::read_symlink(self, ec);
    if (ec) return std::unexpected(ec.value());

    std::vector<Fd> dirs;  // the directories entered below the root
    std::deque<std::string> todo;
    push_front_components(todo, relative);
    if (todo.empty()) todo.emplace_back(".");
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (dirs.empty()) return std::unexpected(EXDEV);
            dirs.pop_back();
            if (todo.empty()) todo.emplace_back(".");
            continue;
        }
        const int at = dirs.empty() ? root : dirs.back().get();
        const bool last = todo.empty();
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT && (flags & O_CREAT)) {
                const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
                if (fd < 0) return std::unexpected(errno);
                return Fd(fd);
            }
            return std::unexpected(errno);
        }
        if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW))) {
            if (++links > kMaxLinks) return std::unexpected(ELOOP);
            auto target = read_link_at(at, name);
            if (!target) return std::unexpected(ELOOP);
            if (target->starts_with('/')) {
                const auto rel = std::filesystem::path(*target).lexically_normal().lexically_relative(real_root);
                if (rel.empty() || *rel.begin() == "..") return std::unexpected(EXDEV);
                dirs.clear();
                push_front_components(todo, rel.string());
            } else {
                push_front_components(todo, *target);
            }
            if (todo.empty()) todo.emplace_back(".");
            continue;
        }
        if (last) {
            const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return std::unexpected(errno);
            return Fd(fd);
        }
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        dirs.emplace_back(fd);
    }
    return std::unexpected(ENOENT);
}

}  // namespace

std::expected<Fd, int> open_beneath(int dir, std::string_view relative, int flags, unsigned mode) {
    if (relative.starts_with('/')) return std::unexpected(EXDEV);
    const std::string rel(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the walk; the kernel asks for another try
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno == EINTR || (errno == EAGAIN && tries < 8)) continue;
        // a link by full path, or ".." out and back: walked by hand, by the same rule
        if (errno == EXDEV) return walk_beneath(dir, relative, flags, mode);
        return std::unexpected(errno);
    }
}

std::expected<Fd, int> open_beneath(const std::filesystem::path& root, std::string_view relative, int flags,
                                    unsigned mode) {
    const Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno);
    return open_beneath(dir.get(), relative, flags, mode);
}

namespace {

bool is_one_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<void, int> remove_beneath(int dir, std::string_view name) {
    if (!is_one_name(name)) return std::unexpected(EINVAL);
    const std::string n(name);
    // a directory swapped for a link (or back) between two steps: look again, a few times
    for (int tries = 0; tries < 8; ++tries) {
        if (::unlinkat(dir, n.c_str(), 0) == 0) return {};
        if (errno != EISDIR) return std::unexpected(errno);
        const Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (errno == ELOOP || errno == ENOTDIR) continue;
            return std::unexpected(errno);
        }
        int first = 0;
        const auto names = list_at(sub.get());
        if (!names) first = names.error();
        else
            for (const auto& child : *names)
                if (auto r = remove_beneath(sub.get(), child); !r && r.error() != ENOENT && first == 0)
                    first = r.error();
        if (first != 0) return std::unexpected(first);
        if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) == 0) return {};
        // ENOTDIR: a link took the directory's place after it was emptied
        if (errno != ENOTDIR) return std::unexpected(errno);
    }
    return std::unexpected(EAGAIN);
}

std::optional<std::string> relative_below(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const auto base = std::filesystem::absolute(root, ec).lexically_normal();
    if (ec) return std::nullopt;
    const auto full = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    // by whole components: "/data/vod" does not hold "/data/vodx"
    const auto rel = full.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel.string();
}

std::string beneath_error(int err) {
    if (err == EXDEV) return "the path leads outside its root directory";
    return std::generic_category().message(err);
}

}  // namespace zeri::util
