#include "ws/server/log_file_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "logger/log.h"
#include "net/url.h"
#include "util/paths.h"
#include "util/printable.h"

ZLOG_FILE_TARGET()

namespace zeri::ws::server::log_file_download {

namespace {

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
    // never through a link on the name; non-blocking, so a FIFO cannot hold the open
    auto fd = util::open_beneath("logs", name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) co_return not_accessible(name);

    // The length is the file's when the reply goes out: a file the rotation truncates meanwhile
    // ends the reply early.
    net::Response resp;
    resp.status = 200;
    resp.headers.set("Content-Type", "application/octet-stream");
    resp.headers.set("Content-Disposition", "attachment; filename=" + name);
    resp.file = std::make_shared<const net::OpenFile>(fd->release());
    co_return resp;
}

}  // namespace zeri::ws::server::log_file_download
