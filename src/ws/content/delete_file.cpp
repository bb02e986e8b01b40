/*
 * Removes one file or one directory tree inside the content nodes, as the query's is_file says.
 * The path is split into an opened parent and a last name, and the checks and the removal work on
 * that pair. The order matters: outside paths are refused first, then missing ones, then a node's
 * own root, and only then is something removed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/log.h"
#include "net/extract.h"
#include "util/fd.h"
#include "util/printable.h"
#include "ws/content/files.h"
#include "ws/content/roots.h"
#include "ws/content/tree.h"
#include "ws/relay_rows.h"

ZLOG_FILE_TARGET()

namespace zeri::ws::content {

net::Task<net::Response> delete_file(net::Request& req) {
    auto is_file = ws::query_value(req, "is_file");
    if (!is_file) co_return std::move(is_file.error());
    auto file = ws::query_value(req, "file");
    if (!file) co_return std::move(file.error());
    if (!*is_file) co_return net::refuse_query("missing field `is_file`");
    if (**is_file != "true" && **is_file != "false")
        co_return net::refuse_query("invalid value for `is_file`: expected `true` or `false`");
    if (!*file) co_return net::refuse_query("missing field `file`");
    const bool single = **is_file == "true";
    const std::string& path = **file;
    if (path.empty()) co_return net::reply_message(400, "");

    const std::string_view failed =
        single ? "delete content file fail,internal error" : "delete directory fail,internal error";
    auto entry = entry_under_roots(path);
    if (!entry && entry.error() == kOutside) {
        ZLOG_WARN("prepare to delete content file or directory : {} , outside the content nodes", util::printable(path));
        co_return net::reply_message(403, failed);
    }
    struct stat st {};
    // The test of entry comes first because the stat reads through it; a parent that does not
    // resolve is thus answered like a missing file.
    if (!entry || ::fstatat(entry->parent.get(), entry->name.c_str(), &st, 0) != 0) {
        ZLOG_WARN("prepare to delete content file or directory : {} , but it isn't exist at all!", util::printable(path));
        co_return net::reply_message(404, "the content file is not exist");
    }
    // a node's own root stays, whatever is asked
    struct stat own {};
    // The last name is looked at without following a link, because full() is a real path,
    // comparable with the roots, only when that name is no link; the parent is already resolved.
    if (::fstatat(entry->parent.get(), entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode) &&
        is_root(entry->full())) {
        ZLOG_WARN("prepare to delete content file or directory : {} , it is the root of a content node", util::printable(path));
        co_return net::reply_message(403, failed);
    }

    std::error_code ec;
    if (single) {
        // With flags 0 unlinkat removes a name but no directory, so is_file=true on a directory
        // fails and gives a 500. Of a link, the link itself goes and its target stays.
        if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0) ec = {errno, std::generic_category()};
    } else {
        ec = remove_tree_at(entry->parent.get(), entry->name);
    }
    if (ec) {
        ZLOG_ERROR("{}", ec.message());
        co_return net::reply_message(500, failed);
    }
    co_return net::reply_message(200, single ? "delete content file success!" : "delete directory success!");
}

}  // namespace zeri::ws::content
