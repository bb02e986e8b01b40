/*
 * Lists the MP4 files that lie directly in a stream's directory, with name, directory and size.
 * The application must have a directory under conf before the recording root is asked for. Each
 * entry is then opened relative to the stream's directory and described from that descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "logger/log.h"
#include "rs/nvr/handlers.h"
#include "rs/relay.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

net::Task<net::Response> get_mp4_list(net::Request& req) {
    namespace fs = std::filesystem;
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(400, "the app name or stream name is invalid");
    std::error_code ec;
    // With the error_code a failed lookup counts as no directory instead of throwing.
    if (!fs::is_directory(fs::path("conf") / names->app, ec)) {
        ZLOG_WARN("prepare to get mp4 list of a stream in an application : {} , but the application isn't exist at all!",
                  names->app);
        co_return net::reply_message(404, "Application is not exist!");
    }
    auto root = co_await get_root_path(*req.context, names->app, kLogTarget);
    if (!root) co_return net::reply_message(500, "internal error");
    const std::string stream_dir = *root + "/" + names->app + "/" + names->item;

    boost::json::array rows;
    // Listed and looked at through the directory opened once: a link is listed only when what it
    // names lies in this stream's directory too.
    const util::Fd dir(::open(stream_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    util::for_each_named_at(dir.get(), [&](const std::string& name) {
        // The match is case-sensitive, so "a.MP4" is not listed.
        if (!name.ends_with(".mp4")) return;
        // O_PATH is enough for fstat and needs no read permission on the file.
        auto file = util::open_beneath(dir.get(), name, O_PATH);
        struct stat st {};
        // Type and size come from the same descriptor, so a rename in between cannot mix two
        // files. A directory named a.mp4 is passed over.
        if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const auto size = st.st_size;
        boost::json::object row;
        row["fileName"] = name;
        row["path"] = stream_dir;
        row["size"] = static_cast<std::uint64_t>(size);
        rows.push_back(std::move(row));
    });
    co_return net::reply_list(rows);
}

}  // namespace zeri::rs::nvr
