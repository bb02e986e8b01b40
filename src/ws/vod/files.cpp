/*
 * Serves a console user browsing the storage directory of a video-on-demand application: one page
 * of a directory's entries, or the size, times and playlist link of one file. Both handlers first
 * resolve the application and its storage directory, then check the client's path as text, and
 * only then open it beneath that directory. From there on they work through the opened descriptor,
 * so what is listed or measured is what was opened. The paging and link building are plain
 * functions of their arguments and touch no request.
 */
#include "ws/vod/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <system_error>

#include "core/date.h"
#include "core/json.h"
#include "core/values.h"
#include "logger/log.h"
#include "net/extract.h"
#include "net/url.h"
#include "util/md5.h"
#include "util/paths.h"
#include "util/printable.h"
#include "util/utf8.h"
#include "ws/vod/app.h"

ZLOG_FILE_TARGET()

ZERI_JSON_DESCRIBE(zeri::ws::vod::DirInfo, dir);
ZERI_JSON_DESCRIBE(zeri::ws::vod::VideoFile, is_directory, name);
ZERI_JSON_DESCRIBE(zeri::ws::vod::FileListMessage, code, page, total_page, total_count, relative_path, sep, list);
ZERI_JSON_DESCRIBE(zeri::ws::vod::FileDir, dir, file);
ZERI_JSON_DESCRIBE(zeri::ws::vod::FileDetail, code, size, mtime, birth_time, url);

namespace fs = std::filesystem;

namespace zeri::ws::vod {

namespace {

// The directory of a request below `storage_dir` without its leading "/": "" or "/" alone are the
// root, anything else must be a path of proper segments; nullopt when it is not.
std::optional<std::string_view> browsed_dir(std::string_view dir) {
    // Only one slash is dropped, so "/movies/a" is checked as "movies/a". The result is a view
    // into the argument and must not outlive it.
    if (dir.starts_with('/')) dir.remove_prefix(1);
    if (dir.empty() || util::is_safe_relative_path(dir)) return dir;
    return std::nullopt;
}

// A name with a slash in it is refused even when it is a proper path, so the directory can come
// only from the request's dir field.
bool is_file_name(std::string_view file) {
    return util::is_safe_relative_path(file) && file.find('/') == std::string_view::npos;
}

// The page path parameter: decimal 0 to 65535, an optional "+" before it.
std::optional<std::uint16_t> page_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t page = 0;
    // from_chars stops quietly at the first character that is no digit, hence the test of end:
    // "12a" parses 12 but leaves "a" over. "65536" fails through ec, and a lone "+" is caught as
    // empty text.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return page;
}

// The application the request names and its storage directory; the refusal to send when there
// is none: 404 (warned as `warning_prefix` and the name) or 500 `no_storage`.
struct Storage {
    std::string app_name;
    // Held next to the directory so that detail reads the security section from the same version
    // of the document that gave the directory.
    common::AppRegistry::Version app;
    std::string dir;
};
std::expected<Storage, net::Response> storage_of(const net::Request& req, std::string_view warning_prefix,
                                                 std::string_view no_storage) {
    Storage out{app_param(req), nullptr, {}};
    out.app = find_vod_app(out.app_name, warning_prefix, kLogTarget);
    if (!out.app) return std::unexpected(net::reply_message(404, "can not get app info,maybe it is not exist"));
    auto dir = core::text_at(out.app->doc(), {"storage_dir"});
    if (!dir) return std::unexpected(net::reply_message(500, no_storage));
    out.dir = std::move(*dir);
    return out;
}

// The nanoseconds are dropped; the text is exact to the second.
std::string file_time_text(const statx_timestamp& ts) { return core::local_date_time_text(static_cast<std::time_t>(ts.tv_sec)); }

}  // namespace

std::vector<VideoFile> read_listing(fs::directory_iterator it) {
    std::vector<VideoFile> out;
    std::error_code ec;
    // The increment that takes an error code is used because ++ would throw. A failure midway ends
    // the walk, and the entries read so far are still returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name)) continue;
        std::error_code type_ec;
        // The error is dropped on purpose: an entry whose type can not be read stays in the list,
        // shown as no directory.
        const bool is_directory = fs::is_directory(it->path(), type_ec);  // a dangling link is no directory
        out.push_back({is_directory, std::move(name)});
    }
    return out;
}

FileListMessage filter_files(std::vector<VideoFile> entries, std::uint16_t page) {
    // Counts are 16-bit: a larger directory is served as if it ended at 65535 entries.
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(entries.size(), 0xFFFF));
    // Integer division rounded up: 40 entries give 59 / 20 = 2 pages, 41 give 60 / 20 = 3, and
    // none give 0.
    const auto pages = static_cast<std::uint16_t>((count + kPageSize - 1) / kPageSize);
    // A page past the end is served as the last one, and the reply carries the number served, not
    // the one asked for. With 45 entries, page 9 becomes page 3, which is entries 40 to 44.
    const std::uint16_t served = std::min(pages, page);
    FileListMessage msg;
    msg.page = served;
    msg.total_page = pages;
    msg.total_count = count;
    // With one page or none the page number does not select anything, so page 0 of a short
    // directory still lists all of it.
    if (pages <= 1) {
        msg.list = std::move(entries);
    } else {
        // page 0 has no slice of its own: it shows the first one
        const std::size_t first = static_cast<std::size_t>(served == 0 ? 0 : served - 1) * kPageSize;
        const std::size_t last = std::min<std::size_t>(first + kPageSize, count);
        // The names are moved out, which is fine because entries is this function's own copy.
        // Since last is capped by count, a short final page stays inside the vector.
        msg.list.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
                        std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(last)));
    }
    return msg;
}

std::string make_hls_url(std::string_view base_url, std::string_view app, std::string_view dir, std::string_view file,
                         bool token, std::string_view shared_key, std::chrono::system_clock::time_point now) {
    std::string rel;
    if (!dir.empty()) {
        rel.assign(dir);
        // Backslashes are turned before the leading slashes are cut, so one at the front is cut as
        // well: "\movies\a" becomes "movies/a" and then "movies/a/".
        std::replace(rel.begin(), rel.end(), '\\', '/');
        rel.erase(0, rel.find_first_not_of('/'));  // all of it when it is only slashes
        rel += '/';
    }
    rel += file;
    std::string url = fmt::format("{}{}/{}/playlist.m3u8", base_url, app, rel);
    if (token) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // The link runs out an hour after now. At Unix second 1000 that is 4600, written "11f8".
        const std::string expiry = fmt::format("{:x}", seconds + 3600);
        // The digest is taken over the very rel and expiry texts that stand in the link, so a
        // change to how either is written has to reach both places.
        const std::string digest = util::md5_hex(fmt::format("{}{}{}{}", shared_key, app, rel, expiry));
        url += fmt::format("?dararSecurityToken={}&dararExpiredTime={}", digest, expiry);
    }
    return url;
}

net::Task<net::Response> list(net::Request& req) {
    auto query = net::query_record<DirInfo>(req);
    if (!query) co_return std::move(query.error());
    auto storage = storage_of(req, "can not get app info,maybe it is not exist : ", "internal error");
    if (!storage) co_return std::move(storage.error());

    // joined as given ("/movies" below the root): no separator is put in between
    const std::string dir_path = storage->dir + query->dir;
    // Starts out as a refusal and is replaced only once the text check has passed, so a path that
    // fails it is never opened.
    std::expected<util::Fd, std::string> opened =
        std::unexpected(fmt::format("the directory is refused : {}", util::printable(query->dir)));
    if (browsed_dir(query->dir)) {
        const auto rel = util::relative_below(storage->dir, dir_path);
        // A path with no form relative to the storage directory is given EXDEV, so it is reported
        // through beneath_error like a failed open.
        auto fd = rel ? util::open_beneath(storage->dir, *rel, O_RDONLY | O_DIRECTORY) : std::unexpected(EXDEV);
        opened = fd ? std::expected<util::Fd, std::string>(std::move(*fd)) : std::unexpected(util::beneath_error(fd.error()));
    }
    // listed through the directory opened, so no link swapped in since can lead elsewhere
    std::error_code ec;
    fs::directory_iterator it;
    // The entries' paths run through this descriptor, and read_listing follows them to tell
    // directories from files. The descriptor in opened must therefore stay open until the listing
    // has been read.
    if (opened) it = fs::directory_iterator(fs::path("/proc/self/fd") / std::to_string(opened->get()), ec);
    if (!opened || ec) {
        ZLOG_WARN("{}", opened ? ec.message() : opened.error());
        co_return net::reply_message(404, "can not read file list from the directory");
    }

    // Looked at after the directory, so a bad page number in a directory that can not be opened is
    // answered with 404, not 400.
    const auto page = page_number(net::percent_decode(req.param("page")));
    if (!page) co_return net::reply_text(400, fmt::format("Path deserialize error: can not parse {:?} to a u16", req.param("page")));
    FileListMessage msg = filter_files(read_listing(std::move(it)), *page);
    msg.relative_path = query->dir;
    co_return net::reply_json(200, json::write_record(msg));
}

net::Task<net::Response> detail(net::Request& req) {
    auto body = net::json_body<FileDir>(req);
    if (!body) co_return std::move(body.error());
    auto storage = storage_of(req, "an not get app info,maybe it is not exist : ", "internal error!");
    if (!storage) co_return std::move(storage.error());

    const auto dir = browsed_dir(body->dir);
    std::string path = storage->dir;
    if (!body->dir.empty()) path += "/" + body->dir;
    path += "/" + body->file;
    std::expected<void, std::string> real = std::unexpected(fmt::format("the path is refused : {}", util::printable(path)));
    struct statx meta{};
    if (dir && is_file_name(body->file)) {
        const auto rel = util::relative_below(storage->dir, path);
        // O_PATH is enough here because only metadata is wanted: it needs no read permission on
        // the file itself.
        auto fd = rel ? util::open_beneath(storage->dir, *rel, O_PATH) : std::unexpected(EXDEV);
        if (!fd)
            real = std::unexpected(util::beneath_error(fd.error()));
        else if (::statx(fd->get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_SIZE | STATX_MTIME | STATX_BTIME, &meta) != 0)
            real = std::unexpected(std::generic_category().message(errno));
        else
            real = {};
    }
    // A refused path, a failed open and a failed statx all get the same 404; what set them apart
    // goes to the log alone.
    if (!real) {
        ZLOG_WARN("meet exception when get the metadata of a file: {}", real.error());
        co_return net::reply_message(404, "the file can not be found,maybe it is not exist");
    }

    const auto& base_url = req.context->streaming_http_base_url;
    if (!base_url) {
        ZLOG_WARN("the video-on-demand server has no address, no link can be made for : {}", storage->app_name);
        co_return net::reply_message(500, "internal error!");
    }
    FileDetail out;
    out.size = meta.stx_size;
    // stx_mask tells which times the file system really filled in. Without the test, a missing one
    // would be formatted from the zeroed struct as a date at the start of 1970.
    if (meta.stx_mask & STATX_MTIME) out.mtime = file_time_text(meta.stx_mtime);
    if (meta.stx_mask & STATX_BTIME) out.birth_time = file_time_text(meta.stx_btime);
    if (out.birth_time.empty()) out.birth_time = out.mtime;
    // The checked directory, so "/" alone links the file at the root like "" does.
    const auto& doc = storage->app->doc();
    // dir surely holds a value here: real is set to success only inside the branch that tested it.
    out.url = make_hls_url(*base_url, storage->app_name, *dir, body->file,
                           core::bool_at(doc, {"security", "token_protect"}).value_or(false),
                           core::text_at(doc, {"security", "shared_key"}).value_or(""));
    co_return net::reply_json(200, json::write_record(out));
}

}  // namespace zeri::ws::vod
