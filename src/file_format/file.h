// A media file opened for reading at offsets. Readers of several tasks may share one: reads carry
// their own offset and never move a shared position.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace zeri::file_format {

// Which file a path named when it was looked at, and in what state: a file replaced under its
// name (another inode) or changed in place (another size or modification time, to the nanosecond)
// is another file to whatever was read from it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    // The last modification: seconds since the epoch and nanoseconds into that second.
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

class MediaFile {
public:
    // A regular file, opened without waiting (a FIFO never holds the caller for a writer);
    // errno's description when it cannot be opened, or that it is not a regular file.
    static std::expected<MediaFile, std::string> open(const std::filesystem::path& path);
    // A regular file at `relative` below the directory `root`, opened only when its path, symbolic
    // links followed, stays below `root` (absolute links and ".." that climb out are refused). One
    // resolution in the kernel, so nothing can swap a link between the check and the open.
    static std::expected<MediaFile, std::string> open_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative);
    // The regular file `name` (one path component) of the open directory `dir`; a link in its
    // place is refused, wherever it leads.
    static std::expected<MediaFile, std::string> open_entry(int dir, std::string_view name);

    MediaFile(MediaFile&&) noexcept;
    MediaFile& operator=(MediaFile&&) noexcept;
    ~MediaFile();

    int fd() const { return fd_; }
    std::expected<std::uint64_t, std::string> size() const;
    // Last modification, whole seconds since the epoch.
    std::expected<std::int64_t, std::string> modified_time() const;
    // The open file as it is now.
    std::expected<FileIdentity, std::string> identity() const;

    // One read of up to out.size() bytes at offset; how many came (0 at the end of the file).
    std::expected<std::size_t, std::string> read_some_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // Exactly out.size() bytes at offset; a short file is an error like any other.
    std::expected<void, std::string> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    explicit MediaFile(int fd) : fd_(fd) {}
    // Takes `fd` over; refused (and closed) unless it is a regular file.
    static std::expected<MediaFile, std::string> adopt_regular(int fd);
    int fd_ = -1;
};

}  // namespace zeri::file_format
