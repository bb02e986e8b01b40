/*
 * Deletes one MP4 file of a stream. locate_mp4_file checks the request first; the file is then
 * removed by name within the opened directory, or by path when there is none.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/log.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/mp4file.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

net::Task<net::Response> delete_mp4_file(net::Request& req) {
    auto file = co_await locate_mp4_file(req, kLogTarget);
    if (!file) co_return std::move(file.error());
    ZLOG_INFO("begin remove the file {}", file->path);
    // unlink: a link goes, never what it names; a directory stays.
    if ((file->dir ? ::unlinkat(file->dir.get(), file->name.c_str(), 0) : ::unlink(file->path.c_str())) != 0) {
        // errno is read before another system call can overwrite it.
        ZLOG_ERROR("{}", std::strerror(errno));
        co_return net::reply_message(500, "delete mp4 file fail,internal error");
    }
    co_return net::reply_message(200, "delete mp4 file success!");
}

}  // namespace zeri::rs::nvr
