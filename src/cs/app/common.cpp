/*
 * Finds application documents below the configuration directory and loads them for request
 * handlers and for source-type listings. The single loads build on each other: load_app_value
 * reads any JSON, load_app_document also demands an object, and load_app_value_locked reads while
 * holding the application's mutex. Their failures come back as ready HTTP replies, whereas the
 * listings pass over entries they cannot use.
 */
#include "cs/app/common.h"

#include <mutex>

#include "common/app_conf.h"
#include "core/json.h"
#include "logger/log.h"
#include "util/names.h"
#include "util/printable.h"

namespace fs = std::filesystem;

namespace zeri::cs::app {

fs::path app_dir(std::string_view app_name) { return zeri::common::conf_dir() / std::string(app_name); }

fs::path app_document_path(std::string_view app_name) { return app_dir(app_name) / "application.json"; }

bool app_exists(std::string_view app_name) {
    // a directory with a temporary name is an application being made or removed
    if (!util::is_valid_name(app_name) || json::temp_name_owner(app_name)) return false;
    // The name is checked before a path is built from it, and a file system error reads as "does
    // not exist". Only the directory is tested, not its application.json.
    std::error_code ec;
    return fs::is_directory(app_dir(app_name), ec);
}

// The document's path is the key, so callers naming the same application get the same lock.
std::mutex& app_mutex(std::string_view app_name) { return json::file_mutex(app_document_path(app_name)); }

std::expected<boost::json::value, net::Response> load_app_value(std::string_view app_name, const LoadTexts& texts) {
    if (!app_exists(app_name)) {
        // a name that failed the check may hold line breaks
        ZLOG_AT(logger::Level::WARN, texts.log_target, "{}{} , but it isn't exist at all!",
                texts.missing_warning_prefix, util::printable(app_name));
        return std::unexpected(net::reply_message(404, texts.missing_reply));
    }
    auto v = json::read_document(app_document_path(app_name));
    if (!v) {
        // Only a parse failure is logged here, yet the other read failures get the same 500 reply.
        if (v.error().stage == json::DocumentError::NotJson)
            ZLOG_AT(logger::Level::ERROR, texts.log_target, "meet error when parse app config file : {}",
                    v.error().text);
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    return std::move(*v);
}

std::expected<boost::json::object, net::Response> load_app_document(std::string_view app_name, const LoadTexts& texts) {
    auto v = load_app_value(app_name, texts);
    if (!v) return std::unexpected(std::move(v.error()));
    // Valid JSON such as an array or null passes load_app_value but is refused here.
    if (!v->is_object()) {
        ZLOG_AT(logger::Level::ERROR, texts.log_target, "meet error when parse app config file : {}",
                "the document is not an object");
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    return std::move(v->as_object());
}

std::expected<LockedDocument, net::Response> load_app_value_locked(std::string_view app_name, const LoadTexts& texts) {
    // a name that is no application answers without a lock of its own
    if (!app_exists(app_name)) return std::unexpected(load_app_value(app_name, texts).error());
    std::unique_lock lock(app_mutex(app_name));
    // read under the lock: a save or a delete may have come first
    auto v = load_app_value(app_name, texts);
    if (!v) return std::unexpected(std::move(v.error()));
    // The lock moves out with the document, so the caller keeps it across a read, change and save
    // for as long as it holds the result.
    return LockedDocument{std::move(lock), std::move(*v)};
}

namespace {

std::vector<boost::json::value> scan(const std::function<bool(const boost::json::object&)>& keep) {
    std::vector<boost::json::value> out;
    std::error_code ec;
    fs::directory_iterator it(zeri::common::conf_dir(), ec), end;
    // An unreadable directory gives an empty list; an error partway through gives the entries
    // gathered so far.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // Kept apart from ec so that one entry that cannot be examined is skipped without ending
        // the scan.
        std::error_code dec;
        if (!fs::is_directory(it->path(), dec)) continue;
        auto name = it->path().filename().string();
        if (!util::is_valid_name(name) || json::temp_name_owner(name)) continue;
        auto v = json::read_document(it->path() / "application.json");
        if (!v || !v->is_object()) continue;
        auto& obj = v->as_object();
        // Set before the filter runs, and it replaces any "name" stored in the document: the
        // directory name decides. Only the copy in memory changes.
        obj["name"] = name;
        if (keep(obj)) out.push_back(std::move(*v));
    }
    return out;
}

std::string_view source_type_of(const boost::json::object& doc) {
    auto it = doc.find("source_type");
    // A missing or non-text source type becomes empty text, which equals none of the push types
    // below.
    if (it == doc.end() || !it->value().is_string()) return {};
    return it->value().get_string();
}

}  // namespace

std::vector<boost::json::value> get_static_pull_app_list() {
    return scan([](const boost::json::object& doc) {
        if (!zeri::common::is_pulled_source_type(source_type_of(doc))) return false;
        auto ingest = doc.find("ingest");
        if (ingest == doc.end() || !ingest->value().is_object()) return false;
        auto st = ingest->value().get_object().find("static");
        // Only a JSON true counts; the text "true" or the number 1 leaves the application out.
        return st != ingest->value().get_object().end() && st->value().is_bool() && st->value().get_bool();
    });
}

std::vector<boost::json::value> get_push_app_list() {
    return scan([](const boost::json::object& doc) {
        auto t = source_type_of(doc);
        // The comparison is case-sensitive, so a stored "webrtc" is not listed.
        return t == "WEBRTC" || t == "GB28181" || t == "RTMP_PUSH";
    });
}

}  // namespace zeri::cs::app
