/*
 * Builds a request handler that maps URL paths under a prefix to regular files below a root
 * directory. Each path is split and decoded segment by segment, joined to the root, resolved
 * through symbolic links and then checked to still lie inside the root. The reply carries the
 * file's path, length and content type; the contents are not read here. Paths that cannot be
 * served get 404, whatever the reason, and methods other than GET and HEAD get 405.
 */
#include "net/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <unordered_map>

#include "logger/log.h"
#include "util/ascii.h"

ZLOG_FILE_TARGET()

namespace zeri::net {

namespace {


// Decodes one path segment; nullopt when it could name something other than a plain file
// name of the root: bad escapes, a separator or NUL hidden in an escape, "..".
std::optional<std::string> decode_segment(std::string_view seg) {
    std::string out;
    out.reserve(seg.size());
    for (std::size_t i = 0; i < seg.size(); ++i) {
        char c = seg[i];
        if (c == '%') {
            // Both digits must lie inside this segment: "%41" passes, "%4" does not.
            if (i + 2 >= seg.size()) return std::nullopt;
            int hi = util::hex_value(seg[i + 1]), lo = util::hex_value(seg[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%2f" is caught like a plain slash. Decoding runs once only:
        // "%252f" becomes the literal name "%2f".
        if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
        out.push_back(c);
    }
    if (out == "..") return std::nullopt;
    return out;
}

// Compares text only, so both paths must already be canonical. With root "/srv/www", "/srv/www/a"
// passes, but "/srv/www2/a" fails because a '2' follows the shared part. The last test covers the
// root "/", which already ends in the separator.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.native();
    auto s = p.native();
    if (s.size() < r.size() || s.compare(0, r.size(), r) != 0) return false;
    return s.size() == r.size() || s[r.size()] == '/' || r.ends_with('/');
}

Task<Response> serve(const StaticFiles& cfg, Request& req) {
    std::string_view path = req.path;
    // The prefix has to be given without a trailing slash, since the character after it must be
    // '/'. "/static" thus matches "/static/a" but not "/staticfile".
    if (!path.starts_with(cfg.prefix) || (path.size() > cfg.prefix.size() && path[cfg.prefix.size()] != '/'))
        co_return reply_empty(404);
    if (req.method != Method::GET && req.method != Method::HEAD) {
        Response r = reply_empty(405);
        r.headers.set("allow", "GET, HEAD");
        co_return r;
    }

    std::filesystem::path rel;
    std::string_view rest = path.substr(cfg.prefix.size());
    // At the top of each round the rest starts with '/'. Empty and "." segments are skipped, so
    // "/a//./b.css" becomes "a/b.css" and a trailing slash has no effect.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the "/"
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (seg.find('\\') != std::string_view::npos) co_return reply_empty(404);
        auto name = decode_segment(seg);
        if (!name) co_return reply_empty(404);
        if (name->empty() || *name == ".") continue;
        // Appending an absolute path would replace what was collected so far; a decoded name holds
        // no '/', so it can only extend it.
        rel /= *name;
    }
    if (rel.empty()) co_return reply_empty(404);  // the root itself: no listing

    std::error_code ec;
    auto root = std::filesystem::canonical(cfg.root, ec);
    if (ec) co_return reply_empty(404);
    // Resolving needs an existing file, so a missing one fails here. A link inside the root that
    // leads outside resolves to its target and is refused by the check below.
    auto file = std::filesystem::canonical(root / rel, ec);
    if (ec || !is_within(root, file)) co_return reply_empty(404);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return reply_empty(404);
    if (::access(file.c_str(), R_OK) != 0) co_return reply_empty(404);

    Response r;
    r.status = 200;
    r.headers.set("content-type", content_type_for(rel));  // by the name asked for, not a link's target
    r.file_path = file.string();
    // The size is the one seen by the stat above.
    r.file_length = static_cast<std::uint64_t>(st.st_size);
    co_return r;
}

}  // namespace

std::string content_type_for(const std::filesystem::path& file) {
    static const std::unordered_map<std::string, std::string_view> kTypes = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"xml", "text/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"swf", "application/x-shockwave-flash"},
        {"mp4", "video/mp4"},
        {"flv", "video/x-flv"},
        {"ts", "video/mp2t"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"mp3", "audio/mpeg"},
    };
    // Only the last suffix counts: "app.min.js" looks up "js". Names without one, and dot files
    // such as ".js", get the octet-stream default.
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    auto it = kTypes.find(util::lower(ext));
    std::string_view type = it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
    // The types listed by name hold text although they do not start with "text/", so they get the
    // charset as well.
    bool text = type.starts_with("text/") || type == "application/json" || type == "image/svg+xml" ||
                type == "application/vnd.apple.mpegurl";
    return text ? std::string(type) + "; charset=utf-8" : std::string(type);
}

Handler static_files(StaticFiles config) {
    auto cfg = std::make_shared<const StaticFiles>(std::move(config));
    // The shared pointer keeps the configuration alive as long as a copy of the handler exists.
    // The coroutine itself holds only references, so handler and request must outlive the task it
    // returns.
    return [cfg](Request& req) { return serve(*cfg, req); };
}

}  // namespace zeri::net
