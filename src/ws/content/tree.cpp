/*
 * Deletes one directory entry relative to an open directory descriptor, together with everything
 * below it when it is a directory. remove_tree_at settles what the entry is and opens it, then
 * empty_dir clears it depth first, recursing on descriptors instead of paths. A directory is
 * removed through its parent's descriptor once its own content is gone. The first error ends the
 * walk and travels back up as the returned code.
 */
#include "ws/content/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace zeri::ws::content {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code empty_dir(util::Fd fd, int depth) {
    // The named directory is depth 0, so 256 levels below it still work and the next is refused.
    // Each level keeps a stream open until its children are gone.
    if (depth > 256) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    DIR* d = ::fdopendir(fd.get());
    if (!d) return last_error();
    fd.release();  // the stream's now
    // Names are collected before the first removal, since POSIX does not say whether readdir still
    // reports entries removed during the scan.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::error_code ec;
    if (errno != 0) ec = last_error();
    for (const auto& n : names) {
        if (ec) break;
        struct stat st {};
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ec = last_error();
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            util::Fd sub(::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                ec = last_error();
                break;
            }
            ec = empty_dir(std::move(sub), depth + 1);
            if (!ec && ::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR) != 0) ec = last_error();
        } else if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) {
            ec = last_error();
        }
    }
    ::closedir(d);
    return ec;
}

}  // namespace

std::error_code remove_tree_at(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) {
        // a plain file is no directory to remove; a link goes as itself
        if (S_ISLNK(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? std::error_code() : last_error();
        return std::make_error_code(std::errc::not_a_directory);
    }
    util::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_error();
    if (auto ec = empty_dir(std::move(fd), 0)) return ec;
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : last_error();
}

}  // namespace zeri::ws::content
