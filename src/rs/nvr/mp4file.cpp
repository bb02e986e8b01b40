#include "rs/nvr/mp4file.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "net/url.h"
#include "rs/nvr/handlers.h"
#include "rs/relay.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace zeri::rs::nvr {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto next = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, next - at));
        at = next + 1;
    }
    return out;
}

// The last component, a trailing "/" and a final "." disregarded; none for "", "/" or "..".
std::string file_name_of(std::string_view path) {
    auto parts = components(path);
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    if (parts.empty() || parts.back() == "..") return {};
    return std::string(parts.back());
}

net::Response not_found() {
    net::Response r;
    r.status = 404;
    r.body = "File not found";
    return r;
}

}  // namespace

net::Task<std::expected<Mp4File, net::Response>> locate_mp4_file(net::Request& req, std::string_view log_target) {
    namespace fs = std::filesystem;
    Mp4File f;
    f.path = net::percent_decode(req.param("file_path"));
    if (!util::is_valid_utf8(f.path) || f.path.find('\0') != std::string::npos)
        co_return std::unexpected(net::reply_message(400, "the file path is invalid"));
    f.name = file_name_of(f.path);
    if (f.name.empty()) co_return std::unexpected(not_found());
    auto names = path_names(req, "stream_name");
    if (!names) co_return std::unexpected(net::reply_message(400, "the app name or stream name is invalid"));

    auto root = co_await get_root_path(*req.context, names->app, log_target);
    if (!root) co_return std::unexpected(net::reply_message(500, "internal error"));
    const std::string stream_dir = *root + "/" + names->app + "/" + names->item;

    const net::Response forbidden = net::reply_message(403, "the request was forbidden");
    if (!f.path.starts_with(stream_dir + "/")) co_return std::unexpected(forbidden);
    for (auto part : components(std::string_view(f.path).substr(stream_dir.size() + 1)))
        if (part == "..") co_return std::unexpected(forbidden);
    // The real directory that holds it must be the stream's directory or lie below it, so no link
    // on the way leads out. The file itself is never followed (see the callers).
    const fs::path parent = fs::path(f.path).parent_path();
    const auto rel = util::relative_below(stream_dir, parent);
    auto dir = rel ? util::open_beneath(stream_dir, *rel, O_PATH | O_DIRECTORY) : std::unexpected(EXDEV);
    if (!dir) {
        std::error_code ec;
        if (fs::exists(parent, ec) && fs::exists(stream_dir, ec)) co_return std::unexpected(forbidden);
        co_return f;  // nothing there to reach: the callers' open or unlink fails
    }
    f.dir = std::move(*dir);
    co_return f;
}

}  // namespace zeri::rs::nvr
