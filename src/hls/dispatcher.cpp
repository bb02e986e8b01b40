/*
 * Sorts each request by the shape of its path, awaits the handler for that shape and turns its
 * Answer into the HTTP response. make_app installs index as the fallback handler, and index asks
 * classify for the kind. That kind picks the handler and later the cache and content type headers.
 * Both media shapes go to handle_media, playlists to handle_m3u8, and anything else gets a 404.
 * The handlers take over the path, query and client strings, so whatever index needs from them is
 * worked out before the call.
 */
#include "hls/dispatcher.h"

#include "hls/address.h"
#include "hls/masks.h"
#include "hls/media.h"
#include "hls/playlist.h"
#include "logger/log.h"
#include "util/text.h"

namespace zeri::hls {
ZLOG_FILE_TARGET()

namespace {

// ASCII only, whatever the locale: a directory whose name ends in "-" or in a UTF-8 byte fails the
// patterns.
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What the wildcard "." of a pattern takes: anything but a line end.
bool is_any(char c) { return c != '\n' && c != '\r'; }

// "<word>/" + `name` + <any> + `ext` at the end of `path`; the text between the slash and the
// wildcard is handed to `middle`. The wildcard is a single character, so the split is unique.
template <class Middle>
bool ends_like(std::string_view path, std::string_view ext, Middle&& middle) {
    // The size test comes first, since it keeps the index of the wildcard character inside the
    // path.
    if (path.size() < ext.size() + 1 || !path.ends_with(ext) || !is_any(path[path.size() - ext.size() - 1]))
        return false;
    // For "vod/a.mp4/media_12.ts" and "ts" the wildcard takes the ".", the head is
    // "vod/a.mp4/media_12", the character before the last slash is "4", and `middle` gets
    // "media_12".
    const std::string_view head = path.substr(0, path.size() - ext.size() - 1);
    const auto slash = head.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || !is_word(head[slash - 1])) return false;
    return middle(head.substr(slash + 1));
}

// Checks the form only, with no limit on length; handle_media turns the number into a value later
// and answers 404 if that fails.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// "\w+/media_\d+.ts$"
bool is_segment(std::string_view path) {
    return ends_like(path, "ts", [](std::string_view name) {
        return name.starts_with("media_") && digits(name.substr(6));
    });
}

// "\w+/\d+_\d+_\d+_\d+_\d+.ts$"
bool is_recorded(std::string_view path) {
    return ends_like(path, "ts", [](std::string_view name) {
        const auto parts = util::split(name, '_');
        if (parts.size() != 5) return false;
        for (auto p : parts)
            if (!digits(p)) return false;
        return true;
    });
}

// "\w+/playlist.m3u8$"
bool is_playlist(std::string_view path) {
    return ends_like(path, "m3u8", [](std::string_view name) { return name == "playlist"; });
}

void add_reply_headers(net::Response& resp, PathKind kind, bool cache) {
    // `cache` set means the reply must not be stored, hence "no-cache". handle_media sets it
    // unless the application is a CDN origin. A recorded segment gets an hour whatever the flag
    // says.
    const char* cache_control = kind == PathKind::Playlist ? (cache ? "no-cache" : "max-age=1")
                                : kind == PathKind::Segment ? (cache ? "no-cache" : "max-age=3600")
                                                            : "max-age=3600";
    auto& h = resp.headers.items;
    h.reserve(9);
    h.emplace_back("Accept-Ranges", "bytes");
    h.emplace_back("Connection", "Keep-Alive");
    h.emplace_back("Access-Control-Expose-Headers", "Date, Server, Content-Type, Content-Length");
    h.emplace_back("Cache-Control", cache_control);
    h.emplace_back("Access-Control-Allow-Origin", "*");
    h.emplace_back("Access-Control-Allow-Credentials", "true");
    h.emplace_back("Access-Control-Allow-Methods", "OPTIONS, GET, POST, HEAD");
    h.emplace_back("Access-Control-Allow-Headers", "Content-Type, User-Agent, If-Modified-Since, Cache-Control, Range");
    h.emplace_back("Content-Type", kind == PathKind::Playlist ? "application/vnd.apple.mpegurl" : "video/MP2T");
}

}  // namespace

PathKind classify(std::string_view path) {
    // No path fits two patterns: "media_1" has no five numeric parts, and a playlist ends
    // differently. The order therefore does not change the result.
    if (is_segment(path)) return PathKind::Segment;
    if (is_recorded(path)) return PathKind::RecordedSegment;
    if (is_playlist(path)) return PathKind::Playlist;
    return PathKind::None;
}

net::Task<net::Response> index(net::Request& req) {
    // Copies, because the handlers take them by move while the request keeps its own. An empty
    // path becomes "/", which fits no pattern and ends as 404.
    std::string path = req.path.empty() ? std::string("/") : req.path;
    std::string query = req.query;
    std::string client = client_address(req, engine_host_of(req.context->engine_root));
    const std::string url = query.empty() ? path : path + "?" + query;
    // The query may carry a session id, so the url is logged only through masked().
    ZLOG_INFO("new request from : {}, url = {}", client, masked(url));

    const PathKind kind = classify(path);
    Answer a;
    switch (kind) {
        case PathKind::Segment:
        case PathKind::RecordedSegment:
            a = co_await handle_media(std::move(path), std::move(query), std::move(client));
            break;
        case PathKind::Playlist:
            // The playlist handler gets the peer's own address as well as the client address,
            // which may be a forwarded one.
            a = co_await handle_m3u8(std::move(path), std::move(query), std::move(client), req.remote_addr);
            break;
        case PathKind::None:
            ZLOG_WARN("the url is invalid : {}", masked(url));
            a = answer(404, "invalid url");
            break;
    }
    net::Response resp;
    resp.status = a.status;
    resp.body = std::move(a.body);
    // The offset and length mean something only with a file; `body` then goes out ahead of the
    // file's bytes.
    if (a.file) {
        resp.file = std::move(a.file);
        resp.file_offset = a.file_offset;
        resp.file_length = a.file_length;
    }
    resp.source = std::move(a.source);
    // Error replies leave without these headers, so a 404 carries no cache lifetime from here.
    if (a.status == 200) add_reply_headers(resp, kind, a.cache);
    co_return resp;
}

net::App make_app(std::shared_ptr<const core::Context> context) {
    net::App app;
    app.context = std::move(context);
    app.fallback = index;
    return app;
}

}  // namespace zeri::hls
