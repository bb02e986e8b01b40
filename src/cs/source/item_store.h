// The item files of an application, conf/<app>/source/<name>.stream and
// conf/<app>/forward/<name>.target, and the request steps the source and forward routes share.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/extract.h"
#include "net/http.h"

namespace zeri::cs::source {

struct Kind {
    std::string_view dir;  // below conf/<app>
    std::string_view ext;
};
inline constexpr Kind kSource{"source", ".stream"};
inline constexpr Kind kForward{"forward", ".target"};

// A path parameter, percent-decoded (it is checked by the callers before it touches a path).
std::string name_param(const net::Request& req, std::string_view key);

// conf/<app>/<dir>; nullopt when the application name is not a valid single segment.
std::optional<std::filesystem::path> dir_path(std::string_view app, const Kind& kind);
// conf/<app>/<dir>/<name><ext>; nullopt when either name is not a valid single segment.
std::optional<std::filesystem::path> file_path(std::string_view app, const Kind& kind, std::string_view name);
// The same path as text for log lines, whatever the names hold; never used to reach a file.
std::string path_text(std::string_view app, const Kind& kind, std::string_view name);

// What a route answers, and warns, when conf/<app> is not a directory.
struct MissingApp {
    std::string_view warning_prefix;  // warned as prefix + app + suffix
    std::string_view warning_suffix = " , but the application isn't exist at all!";
    std::string_view reply = "Application is not exist!";
};
// nullopt when the application name is valid and conf/<app> is a directory (links followed);
// otherwise the warning is logged under `log_target` and the 404 is returned.
std::optional<net::Response> require_app(std::string_view app, std::string_view log_target, const MissingApp& texts);
// For a route that writes the application's sources or forwards: require_app, then the
// application's lock (cs::app::app_mutex), then require_app again under it, since a
// deletion may have come first. The route keeps the lock until its files are written.
std::expected<std::unique_lock<std::mutex>, net::Response> hold_app(std::string_view app, std::string_view log_target,
                                                                    const MissingApp& texts);

// Creates conf/<app>/<dir> (this one level, mode 0777 before the umask) unless it is a directory.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

struct Item {
    std::string name;  // the file name less the extension
    boost::json::value doc;
};
// Every item file of the application in directory order: regular files (links followed) whose
// names are valid UTF-8 and end exactly in the extension, read as UTF-8 text and parsed as JSON.
// Anything else, or anything unreadable, is passed over.
std::vector<Item> scan(std::string_view app, const Kind& kind);

enum class Fault { NotFound, Exists, Unreadable, NotJson, WriteFailed };
struct Failure {
    Fault fault;
    std::string error;  // the system's or the parser's text
};

// The failure of a name that cannot be an item file at all.
inline std::unexpected<Failure> not_found() { return std::unexpected(Failure{Fault::NotFound, {}}); }

// The status of the path can be read (links followed).
bool item_exists(const std::filesystem::path& file);
// The whole file as UTF-8 text, parsed (Unreadable, NotJson).
std::expected<boost::json::value, Failure> read(const std::filesystem::path& file);

// Writes below take the file's mutex and replace contents atomically, so a reader never sees a
// half-written document and two writers of one file never interleave.

// Creates the file exclusively (Exists when anything is at the path, a dangling link included).
std::expected<void, Failure> create(const std::filesystem::path& file, std::string_view bytes);
// Replaces the content of an existing file (NotFound when it is gone).
std::expected<void, Failure> replace(const std::filesystem::path& file, std::string_view bytes);
// Read-modify-write of an existing file. `edit` returns the document to write, or a text that
// says why the stored document cannot take the change (reported as NotJson).
using Edit = std::function<std::expected<boost::json::value, std::string>(boost::json::value)>;
std::expected<boost::json::value, Failure> update(const std::filesystem::path& file, const Edit& edit);
// Removes an existing file (NotFound; WriteFailed when the unlink fails).
std::expected<void, Failure> remove_item(const std::filesystem::path& file);

// ---- typed bodies ------------------------------------------------------------------------
// 400 "invalid request!" when the body holds `key` with anything but a text.
std::optional<net::Response> refuse_non_text_name(const boost::json::value& body, std::string_view key);
// A record error with the key that caused it in front ("port: invalid value: ..."), found by
// reading each member on its own with `probe`.
std::string keyed_error(const boost::json::value& body, const std::string& error,
                        const std::function<std::optional<std::string>(const boost::json::value&)>& probe);

// Reads a typed body as the framework's extractor does, but names the key of a refused value
// and refuses a `name_key` that is not a text with 400 "invalid request!".
template <class T>
std::expected<T, net::Response> read_body(const net::Request& req, std::string_view name_key = {}) {
    auto body = net::json_value(req);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!name_key.empty())
        if (auto refused = refuse_non_text_name(*body, name_key)) return std::unexpected(std::move(*refused));
    auto rec = json::read_record<T>(*body);
    if (rec) return std::move(*rec);
    return std::unexpected(net::refuse_json(keyed_error(*body, rec.error(), [](const boost::json::value& one) {
        auto r = json::read_record<T>(one);
        return r ? std::nullopt : std::optional<std::string>(std::move(r.error()));
    })));
}

}  // namespace zeri::cs::source
