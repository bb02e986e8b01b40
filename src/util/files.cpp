/*
 * Reads whole files, lists directories and writes buffers through plain system calls. Opening by
 * path hands over to the reader for open descriptors, and the listing that hides errors is built
 * on the one that reports them. Failures travel as errno or its text, taken before another call
 * can change it.
 */
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zeri::util {

std::expected<std::string, FileError> read_file_text(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(FileError{FileError::Open, std::strerror(errno)});
    return read_file_text(fd);
}

std::expected<std::string, FileError> read_file_text(const Fd& file) {
    std::string out;
    char buf[16384];
    for (;;) {
        const auto n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal before any byte arrived is no failure; the read is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(FileError{FileError::Read, std::strerror(errno)});
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::vector<std::string>, int> list_at(int dir) {
    // the stream reads through its own descriptor, so the caller's keeps its place and owner
    Fd copy(dir >= 0 ? ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!copy) return std::unexpected(dir >= 0 ? errno : EBADF);
    DIR* d = ::fdopendir(copy.get());
    if (!d) return std::unexpected(errno);
    // From here the stream owns the descriptor and closedir closes it; without the release it
    // would be closed twice.
    copy.release();
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    // Saved first, since closedir may set errno itself.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(err);
    return out;
}

std::vector<std::string> names_at(int dir) { return list_at(dir).value_or(std::vector<std::string>{}); }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves past what was taken, and the loop sends the rest.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zeri::util
