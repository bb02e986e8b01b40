/*
 * Reads and saves the settings of a video-on-demand application straight from its
 * application.json, not from the registry. A save edits the document in place under the file's
 * lock, writes it back whole, and then asks for a registry reload so that the rest of the server
 * sees the change. Both handlers check the application's name and directory before they build a
 * path from the name.
 */
#include "ws/vod/setting.h"

#include <mutex>
#include <system_error>

#include "common/app_conf.h"
#include "common/vod_conf.h"
#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/files.h"
#include "util/names.h"
#include "ws/vod/app.h"

ZLOG_FILE_TARGET()

ZERI_JSON_DESCRIBE_POSITIONAL(zeri::ws::vod::Setting, cdn_origin, storage_dir, segment_duration, ip_white_list,
                              ip_black_list, token_protect, shared_key, callback_url);

namespace fs = std::filesystem;

namespace zeri::ws::vod {

namespace {

// The name is joined into the path as it is, so has_app_dir must have accepted it first; both
// handlers see to that.
fs::path setting_document(std::string_view app_name) {
    return common::conf_dir() / std::string(app_name) / "application.json";
}

// conf/<name> is a directory (links followed) of a name that passes the check and is not the
// temporary name of an application being made or removed.
bool has_app_dir(std::string_view app_name) {
    if (!util::is_valid_name(app_name) || json::temp_name_owner(app_name)) return false;
    std::error_code ec;
    // With an error code the call answers false for a missing or unreadable path where the other
    // overload could throw.
    return fs::is_directory(common::conf_dir() / std::string(app_name), ec);
}

bool is_vod_document(const boost::json::value& doc) {
    // The order matters: get_object may be called only once the value is known to be an object.
    return doc.is_object() && common::app_kind(doc.get_object()) == common::AppKind::Vod;
}

// Read, edit and write the document under its file's lock, the lock the configuration server's
// application routes take too, so no save loses another's change. The refusal to send, if any.
std::optional<net::Response> write_setting(const std::string& app_name, const Setting& s) {
    const fs::path file = setting_document(app_name);
    // Taken before the file is read and held until the function returns. If the read were outside
    // it, two saves could start from the same text and the later write would undo the earlier one.
    std::lock_guard lock(json::file_mutex(file));
    auto text = util::read_file_text(file);
    if (!text) return net::reply_message(500, "internal error");
    auto doc = json::parse(*text);
    if (!doc) {
        ZLOG_ERROR("meet error when parse app config file : {}", doc.error());
        return net::reply_message(500, "internal error");
    }
    if (!is_vod_document(*doc)) {
        ZLOG_WARN("modify application setting fail : {} , it is not a video-on-demand application", app_name);
        return net::reply_message(500, "internal error");
    }
    auto& root = doc->get_object();
    // Only these eight paths are set; whatever else the document holds is written back with it.
    // The chain stops at the first path that can not be set, and the half-edited document is then
    // dropped, as it exists only in memory until the write below.
    const bool edited = json::set_path(root, {"storage_dir"}, boost::json::string(s.storage_dir)) &&
                        json::set_path(root, {"hls", "segment_duration"}, s.segment_duration) &&
                        json::set_path(root, {"hls", "cdn_origin"}, s.cdn_origin) &&
                        json::set_path(root, {"security", "ip_white_list"}, boost::json::string(s.ip_white_list)) &&
                        json::set_path(root, {"security", "ip_black_list"}, boost::json::string(s.ip_black_list)) &&
                        json::set_path(root, {"security", "token_protect"}, s.token_protect) &&
                        json::set_path(root, {"security", "shared_key"}, boost::json::string(s.shared_key)) &&
                        json::set_path(root, {"security", "callback_url"}, boost::json::string(s.callback_url));
    if (!edited) {
        // `hls` or `security` holds something that is neither an object nor null
        ZLOG_WARN("modify application setting fail : {} , a section of the document is not an object", app_name);
        return net::reply_message(500, "internal error");
    }
    if (auto written = json::write_file_atomic(file, json::pretty(*doc)); !written) {
        ZLOG_ERROR("modify application setting fail : {}", app_name);
        ZLOG_ERROR("{}", written.error());
        return net::reply_message(500, "internal error");
    }
    return std::nullopt;
}

}  // namespace

// Because it reads the file, a save shows up here even while the registry still holds the previous
// version. It takes no lock.
net::Task<net::Response> read(net::Request& req) {
    const std::string app_name = app_param(req);
    if (!has_app_dir(app_name)) co_return net::reply_message(404, "the app name refered is not exist");
    auto text = util::read_file_text(setting_document(app_name));
    if (!text) co_return net::reply_message(500, "get app setting fail");
    // strict: a key given twice is no setting either
    auto doc = json::parse_strict(*text);
    if (!doc || !is_vod_document(*doc)) co_return net::reply_message(500, "get app setting fail");
    // The reply is built from the parsed settings, not from the raw document, so a document that
    // can not be read as settings is answered with 500.
    auto conf = common::read_vod_app_conf(*doc);
    if (!conf) co_return net::reply_message(500, "get app setting fail");
    co_return net::reply_data(common::write_vod_app_conf(*conf));
}

net::Task<net::Response> save(net::Request& req) {
    auto body = net::json_body<Setting>(req);
    if (!body) co_return std::move(body.error());
    const std::string app_name = app_param(req);
    if (!has_app_dir(app_name)) co_return net::reply_message(500, "internal error");
    // The file's lock is released by the time this returns, and a refused save leaves without
    // scheduling a reload.
    if (auto refused = write_setting(app_name, *body)) co_return std::move(*refused);
    // Has to follow the write, since the reload takes up what the file holds. The success reply
    // means that the file is saved, not that the registry has caught up.
    reload_app_conf(app_name);
    ZLOG_INFO("modify application setting success : {}", app_name);
    co_return net::reply_message(200, "save input setting success!");
}

void reload_app_conf(std::string app_name) {
    common::schedule_registry_update(std::move(app_name), common::RegistryOp::Reload);
}

}  // namespace zeri::ws::vod
