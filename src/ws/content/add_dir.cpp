/*
 * Makes one directory inside the content nodes from the path in a JSON body. The full path is
 * tried first, and only when it is no existing directory is it split into an opened parent and a
 * last name. The directory is then made relative to that parent handle, so the parent's path is
 * not resolved a second time. Missing parents are not made: they end in a 500.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/fd.h"
#include "util/printable.h"
#include "ws/content/files.h"
#include "ws/content/roots.h"
#include "ws/body_checks.h"

ZLOG_FILE_TARGET()

namespace zeri::ws::content {

net::Task<net::Response> add_dir(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto doc = json::parse(*text);
    if (!doc) co_return net::reply_message(400, "invalid request!");
    const auto* full = ws::find(*doc, "", "full_dir");
    // A full_dir of another type gets the same reply as an absent one, and get_string below relies
    // on this test.
    if (!full || !full->is_string()) co_return net::reply_message(400, "invalid request, the parameter 'full_dir' is missing!");
    const std::string path(full->get_string());

    // The target first: a node root exists although its parent lies outside every node.
    if (auto target = open_under_roots(path, O_PATH)) {
        struct stat st {};
        if (::fstat(target->fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ZLOG_WARN("prepare to add a new directory : {} , But the it is already exist!", util::printable(path));
            co_return net::reply_message(409, "directory is already exist!");
        }
    }
    auto entry = entry_under_roots(path);
    if (!entry) {
        if (entry.error() == kOutside) {
            ZLOG_WARN("prepare to add a new directory : {} , outside the content nodes", util::printable(path));
            co_return net::reply_message(403, "add directory fail,internal error");
        }
        ZLOG_ERROR("{}", std::strerror(entry.error()));
        co_return net::reply_message(500, "add directory fail,internal error");
    }
    const util::Fd& parent = entry->parent;
    struct stat st {};
    // With flags 0 a link is followed, so a link to a directory counts as existing too. A regular
    // file of that name passes this test and makes mkdirat fail with EEXIST, which is answered
    // with 500.
    if (::fstatat(parent.get(), entry->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        ZLOG_WARN("prepare to add a new directory : {} , But the it is already exist!", util::printable(path));
        co_return net::reply_message(409, "directory is already exist!");
    }
    if (::mkdirat(parent.get(), entry->name.c_str(), 0755) != 0) {
        ZLOG_ERROR("{}", std::strerror(errno));
        co_return net::reply_message(500, "add directory fail,internal error");
    }
    co_return net::reply_message(200, "add new directory success!");
}

}  // namespace zeri::ws::content
