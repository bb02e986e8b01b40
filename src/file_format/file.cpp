/*
 * Opens regular files by one of three routes and reads them at given offsets. Each route passes
 * its new descriptor to adopt_regular, which gives it an owner before looking at what it is, so a
 * refused file is closed on the way out. Failures come back as text in the expected value. Size
 * and modification time are both taken from identity, which asks the kernel anew at each call, so
 * they follow a file that changes while open.
 */
#include "file_format/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "util/paths.h"

namespace zeri::file_format {

namespace {
std::string errno_text(int e) { return std::strerror(e); }
}  // namespace

std::expected<MediaFile, std::string> MediaFile::adopt_regular(int fd) {
    // Ownership comes first: on either early return below, the destructor of `file` closes the
    // descriptor.
    MediaFile file(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

std::expected<MediaFile, std::string> MediaFile::open(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO does not hold the caller until a writer comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // A directory opens read-only without an error, so it is the type check in here that refuses
    // it.
    return adopt_regular(fd);
}

std::expected<MediaFile, std::string> MediaFile::open_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative) {
    // a FIFO must not hold the caller
    auto fd = util::open_beneath(root, relative.native(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    // The system's own text for EXDEV speaks of a cross-device link, which would mislead in a log.
    if (!fd) return std::unexpected(fd.error() == EXDEV ? std::string("the path leads out of its directory") : errno_text(fd.error()));
    return adopt_regular(fd->release());
}

std::expected<MediaFile, std::string> MediaFile::open_entry(int dir, std::string_view name) {
    // With one component guaranteed, the O_NOFOLLOW below covers the whole name, since that flag
    // guards only the last component of a path.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(errno_text(EINVAL));
    auto fd = util::open_beneath(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return std::unexpected(errno_text(fd.error()));
    return adopt_regular(fd->release());
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
MediaFile::MediaFile(MediaFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, std::string> MediaFile::size() const {
    const auto id = identity();
    if (!id) return std::unexpected(id.error());
    return id->size;
}

std::expected<std::int64_t, std::string> MediaFile::modified_time() const {
    const auto id = identity();
    if (!id) return std::unexpected(id.error());
    return id->modified_s;
}

std::expected<FileIdentity, std::string> MediaFile::identity() const {
    struct stat st{};
    // Asks the descriptor, not the path, so the answer stays with the opened file even after its
    // name points to another.
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_text(errno));
    return identity_of(st);
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::expected<std::size_t, std::string> MediaFile::read_some_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // pread takes a signed offset; a larger value would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(errno_text(EINVAL));
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read interrupted by a signal before it got any bytes is repeated at the same offset.
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

std::expected<void, std::string> MediaFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read_some_at(offset + done, out.subspan(done));
        if (!n) return std::unexpected(n.error());
        // Zero bytes with room left means the end, and without this return the loop would never
        // finish. Asking for 100 bytes at offset 50 of a 120-byte file gets 70, then 0 at offset
        // 120, and fails.
        if (*n == 0) return std::unexpected(std::string("unexpected end of file"));
        done += *n;
    }
    return {};
}

}  // namespace zeri::file_format
