#include "ws/server/log_file_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "logger/log.h"
#include "net/url.h"
#include "util/printable.h"

ZLOG_TARGET("zeri::ws::server::log_file_download")

namespace zeri::ws::server::log_file_download {

namespace {

constexpr std::size_t kChunk = 4096;

// The open file, one read of at most 4096 bytes each time the connection asks for more. The
// length is the file's at opening: a file the rotation truncates meanwhile ends the reply early.
class FileStreamer final : public net::BodySource {
public:
    FileStreamer(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileStreamer() override { ::close(fd_); }
    FileStreamer(const FileStreamer&) = delete;
    FileStreamer& operator=(const FileStreamer&) = delete;

    std::uint64_t size() const override { return size_; }
    std::span<const char> next(std::size_t max) override {
        buf_.assign(kChunk, '\0');
        const std::size_t want = std::min(max, kChunk);
        ssize_t n;
        do n = ::read(fd_, buf_.data(), want);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return {};
        return {buf_.data(), static_cast<std::size_t>(n)};
    }

private:
    int fd_;
    std::uint64_t size_;
    std::vector<char> buf_;
};

net::Response not_accessible(std::string_view name) {
    ZLOG_WARN("the file can not be accessed {}", util::printable(name));
    return net::reply_message(500, "file can not be accessed");
}

}  // namespace

bool is_log_name(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

net::Task<net::Response> download(net::Request& req) {
    const std::string name = net::percent_decode(req.param("file_name"));
    if (name.empty()) co_return net::reply_text(404, "File not found");
    if (!is_log_name(name)) co_return not_accessible(name);

    ZLOG_INFO("begin download the file logs/{}", name);
    const int dir = ::open("logs", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) co_return not_accessible(name);
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    if (fd < 0) co_return not_accessible(name);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        co_return not_accessible(name);
    }
    // back to blocking reads: O_NONBLOCK only kept a FIFO from holding the open
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    net::Response resp;
    resp.status = 200;
    resp.headers.set("Content-Type", "application/octet-stream");
    resp.headers.set("Content-Disposition", "attachment; filename=" + name);
    resp.source = std::make_shared<FileStreamer>(fd, static_cast<std::uint64_t>(st.st_size));
    co_return resp;
}

}  // namespace zeri::ws::server::log_file_download
