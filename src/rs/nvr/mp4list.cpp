#include <fcntl.h>

#include <boost/json.hpp>
#include <filesystem>

#include "logger/log.h"
#include "rs/nvr/handlers.h"
#include "rs/relay.h"
#include "util/files.h"
#include "util/paths.h"

ZLOG_TARGET("zeri::rs::nvr::mp4list")

namespace zeri::rs::nvr {

net::Task<net::Response> get_mp4_list(net::Request& req) {
    namespace fs = std::filesystem;
    auto names = path_names(req, "stream_name");
    if (!names) co_return net::reply_message(400, "the app name or stream name is invalid");
    std::error_code ec;
    if (!fs::is_directory(fs::path("conf") / names->app, ec)) {
        ZLOG_WARN("prepare to get mp4 list of a stream in an application : {} , but the application isn't exist at all!",
                  names->app);
        co_return net::reply_message(404, "Application is not exist!");
    }
    auto root = co_await get_root_path(*req.context, names->app, kLogTarget);
    if (!root) co_return net::reply_message(500, "internal error");
    const std::string stream_dir = *root + "/" + names->app + "/" + names->item;

    boost::json::array rows;
    util::for_each_named(stream_dir, [&](const fs::directory_entry&, const std::string& name) {
        if (!name.ends_with(".mp4")) return;
        const fs::path file = fs::path(stream_dir) / name;
        std::error_code fec;
        if (!fs::is_regular_file(file, fec)) return;
        // A link is listed only when what it names lies in this stream's directory too.
        if (!util::open_beneath(stream_dir, name, O_PATH)) return;
        const auto size = fs::file_size(file, fec);
        if (fec) {
            ZLOG_ERROR("meet exception when get the metadata of a file: {} ({})", fec.message(), fec.value());
            return;
        }
        boost::json::object row;
        row["fileName"] = name;
        row["path"] = stream_dir;
        row["size"] = static_cast<std::uint64_t>(size);
        rows.push_back(std::move(row));
    });
    co_return net::reply_list(rows);
}

}  // namespace zeri::rs::nvr
