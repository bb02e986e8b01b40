#include "cs/app/common.h"

#include <mutex>

#include "common/app_conf.h"
#include "core/json.h"
#include "logger/log.h"
#include "util/names.h"

namespace fs = std::filesystem;

namespace zeri::cs::app::common {

fs::path app_dir(std::string_view app_name) { return zeri::common::conf_dir() / std::string(app_name); }

fs::path app_document_path(std::string_view app_name) { return app_dir(app_name) / "application.json"; }

bool app_exists(std::string_view app_name) {
    if (!util::is_valid_name(app_name)) return false;
    std::error_code ec;
    return fs::is_directory(app_dir(app_name), ec);
}

std::expected<boost::json::object, net::Response> load_app_document(std::string_view app_name, const LoadTexts& texts) {
    if (!app_exists(app_name)) {
        // a name that failed the check may hold line breaks: log it escaped
        if (util::is_valid_name(app_name))
            ZLOG_AT(logger::Level::WARN, texts.log_target, "{}{} , but it isn't exist at all!",
                    texts.missing_warning_prefix, app_name);
        else
            ZLOG_AT(logger::Level::WARN, texts.log_target, "{}{:?} , but it isn't exist at all!",
                    texts.missing_warning_prefix, app_name);
        return std::unexpected(net::reply_message(404, texts.missing_reply));
    }
    auto v = json::read_document(app_document_path(app_name));
    if (!v) {
        if (v.error().stage == json::DocumentError::NotJson)
            ZLOG_AT(logger::Level::ERROR, texts.log_target, "meet error when parse app config file : {}",
                    v.error().text);
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    if (!v->is_object()) {
        ZLOG_AT(logger::Level::ERROR, texts.log_target, "meet error when parse app config file : {}",
                "the document is not an object");
        return std::unexpected(net::reply_message(500, "internal error"));
    }
    return std::move(v->as_object());
}

std::expected<void, std::string> write_app_document(std::string_view app_name, const boost::json::object& doc) {
    auto path = app_document_path(app_name);
    std::lock_guard lk(json::file_mutex(path));
    return json::write_file_atomic(path, json::pretty(doc));
}

EditResult edit_app_document(std::string_view app_name, boost::json::object& doc,
                             const std::function<bool(boost::json::object&)>& edit) {
    auto path = app_document_path(app_name);
    std::lock_guard lk(json::file_mutex(path));
    // re-read under the lock: the caller's copy may predate another save
    if (auto fresh = json::read_document(path); fresh && fresh->is_object()) doc = std::move(fresh->as_object());
    if (!edit(doc)) return {EditOutcome::Abandoned, {}};
    auto w = json::write_file_atomic(path, json::pretty(doc));
    if (!w) return {EditOutcome::WriteFailed, w.error()};
    return {EditOutcome::Written, {}};
}

namespace {

std::vector<boost::json::value> scan(const std::function<bool(const boost::json::object&)>& keep) {
    std::vector<boost::json::value> out;
    std::error_code ec;
    fs::directory_iterator it(zeri::common::conf_dir(), ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code dec;
        if (!fs::is_directory(it->path(), dec)) continue;
        auto name = it->path().filename().string();
        if (!util::is_valid_name(name)) continue;
        auto v = json::read_document(it->path() / "application.json");
        if (!v || !v->is_object()) continue;
        auto& obj = v->as_object();
        obj["name"] = name;
        if (keep(obj)) out.push_back(std::move(*v));
    }
    return out;
}

std::string_view source_type_of(const boost::json::object& doc) {
    auto it = doc.find("source_type");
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
        return st != ingest->value().get_object().end() && st->value().is_bool() && st->value().get_bool();
    });
}

std::vector<boost::json::value> get_push_app_list() {
    return scan([](const boost::json::object& doc) {
        auto t = source_type_of(doc);
        return t == "WEBRTC" || t == "GB28181" || t == "RTMP_PUSH";
    });
}

}  // namespace zeri::cs::app::common
