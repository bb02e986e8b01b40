#include "hls/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "file_format/file.h"

namespace zeri::hls {

std::expected<ServedFile, std::string> OpenFiles::open(const std::string& root, const std::string& relative,
                                                       Clock::time_point now) {
    // Root and relative path apart: "a/b" + "c" is not "a" + "b/c" for the containment check.
    std::string key;
    key.reserve(root.size() + relative.size() + 1);
    key.append(root).push_back('\0');
    key.append(relative);

    // The path as it stands now; an entry serves only the file it names.
    const std::string path = root + "/" + relative;
    struct stat st{};
    const bool found = ::stat(path.c_str(), &st) == 0;
    std::vector<std::shared_ptr<const net::OpenFile>> closed;  // closed after the lock
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry& e = it->second;
            if (found && file_format::identity_of(st) == e.identity) {
                e.used = now;
                return ServedFile{e.file, e.identity.size, e.identity};
            }
            closed.push_back(std::move(e.file));
            entries_.erase(it);
        }
    }

    // Opened beneath the root as always: the look-up above followed the path unchecked, so only
    // what this open admits is kept.
    auto media = file_format::MediaFile::open_beneath(root, relative);
    if (!media) return std::unexpected(media.error());
    const auto identity = media->identity();
    if (!identity) return std::unexpected(identity.error());
    const int fd = ::fcntl(media->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto file = std::make_shared<const net::OpenFile>(fd);

    std::lock_guard lock(mu_);
    if (now - swept_ >= idle_ / 4) sweep(now, closed);
    if (capacity_ == 0) return ServedFile{std::move(file), identity->size, *identity};
    auto it = entries_.find(key);
    if (it == entries_.end() && entries_.size() >= capacity_) {
        // Full: the least recently used one goes.
        auto oldest = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
            if (e->second.used < oldest->second.used) oldest = e;
        closed.push_back(std::move(oldest->second.file));
        entries_.erase(oldest);
    }
    Entry& e = entries_[std::move(key)];
    if (e.file) closed.push_back(std::move(e.file));  // another thread opened it meanwhile
    e = Entry{file, *identity, now};
    return ServedFile{std::move(file), identity->size, *identity};
}

void OpenFiles::close_idle(Clock::time_point now) {
    std::vector<std::shared_ptr<const net::OpenFile>> closed;
    std::lock_guard lock(mu_);
    sweep(now, closed);
}

void OpenFiles::sweep(Clock::time_point now, std::vector<std::shared_ptr<const net::OpenFile>>& closed) {
    swept_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.used >= idle_) {
            closed.push_back(std::move(it->second.file));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t OpenFiles::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

OpenFiles& OPEN_MEDIA_FILES() {
    // A few hundred descriptors at most; a file nobody asked for in a minute is let go.
    static OpenFiles files(256, std::chrono::minutes(1));
    return files;
}

}  // namespace zeri::hls
