#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "logger/log.h"
#include "net/url.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/mp4file.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

namespace {

// Quoted for the plain parameter, and in full for clients that read filename*.
std::string disposition(std::string_view name) {
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", quoted, net::encode_segment(name));
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

net::Task<net::Response> dl_mp4_file(net::Request& req) {
    auto file = co_await locate_mp4_file(req, kLogTarget);
    if (!file) co_return std::move(file.error());
    if (has_control(file->name)) co_return net::reply_message(400, "the file name can not be sent in a header");
    ZLOG_INFO("begin download the file {}", file->path);
    // Never through a link, and only a regular file: the reply sends what this open checked
    // (non-blocking, so a FIFO put there cannot hold the worker).
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const int fd = file->dir ? ::openat(file->dir.get(), file->name.c_str(), kFlags) : ::open(file->path.c_str(), kFlags);
    auto opened = fd >= 0 ? std::make_shared<const net::OpenFile>(fd) : nullptr;
    struct stat st {};
    if (!opened || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZLOG_WARN("the file can not be accessed {}", file->path);
        net::Response r;
        r.status = 404;
        r.body = "File not found";
        co_return r;
    }
    net::Response r;
    r.headers.set("Content-Type", "application/octet-stream");
    r.headers.set("Content-Disposition", disposition(file->name));
    r.file = std::move(opened);
    r.file_offset = 0;
    r.file_length = static_cast<std::uint64_t>(st.st_size);
    co_return r;
}

}  // namespace zeri::rs::nvr
