// The open files of recently served media. A hot segment then costs one look at its path instead
// of opening, checking and closing the file on every request. An entry serves only while the path
// still names the very file it holds in the same state (its identity: device, inode, size and
// modification time): a file replaced or rewritten is opened anew, a removed one is missed as if
// never opened. At most `capacity` files stay open; one left unused for `idle` is closed at the
// next look-up.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_format/file.h"
#include "net/http.h"

namespace zeri::hls {

struct ServedFile {
    std::shared_ptr<const net::OpenFile> file;  // the reply's own handle: it may outlive the entry
    std::uint64_t size = 0;                     // as the path's look-up found it now
    file_format::FileIdentity identity;         // likewise: what is cached of the file is keyed on it
};

class OpenFiles {
public:
    using Clock = std::chrono::steady_clock;

    OpenFiles(std::size_t capacity, Clock::duration idle) : capacity_(capacity), idle_(idle) {}

    // The regular file at `relative` below `root`, opened as MediaFile::open_beneath opens it (its
    // error text when it can not be).
    std::expected<ServedFile, std::string> open(const std::string& root, const std::string& relative,
                                                Clock::time_point now = Clock::now());

    // Closes the files not used since `now - idle`.
    void close_idle(Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<const net::OpenFile> file;
        file_format::FileIdentity identity;
        Clock::time_point used;
    };

    // Drops the idle entries into `closed` (closed by the caller, after the lock); under the lock.
    void sweep(Clock::time_point now, std::vector<std::shared_ptr<const net::OpenFile>>& closed);

    std::size_t capacity_;
    Clock::duration idle_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
    Clock::time_point swept_{};
};

// The served media files of the video-on-demand server.
OpenFiles& OPEN_MEDIA_FILES();

}  // namespace zeri::hls
