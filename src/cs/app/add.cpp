
#include <array>
#include "util/text.h"
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/app_conf.h"
#include "core/date.h"
#include "core/json.h"
#include "cs/app/common.h"
#include "cs/app/records.h"
#include "logger/log.h"
#include "net/extract.h"
#include "util/names.h"

ZLOG_TARGET("zeri::cs::app::add")

namespace fs = std::filesystem;

namespace zeri::cs::app {

namespace {

struct TemplateRow {
    std::string_view word;  // the request's source type, upper-cased
    std::string_view file;  // below conf/
};

constexpr std::string_view kVodTemplate = "Application_VOD.json";

constexpr std::array<TemplateRow, 12> kTemplates{{
    {"HLS", "Application_HLS.json"},
    {"EDGE", "Application_EDGE.json"},
    {"FILE", kVodTemplate},
    {"WEBRTC", "Application_WEBRTC.json"},
    {"GB28181", "Application_GB28181.json"},
    {"RTMP_PUSH", "Application_RTMP_PUSH.json"},
    {"RTMP_PULL", "Application_RTMP_PULL.json"},
    {"RTSP_PUSH", "Application_RTSP_PUSH.json"},
    {"RTSP_PULL", "Application_RTSP_PULL.json"},
    {"RTP_OVER_UDP", "Application_RTP_OVER_UDP.json"},
    {"SRT_LISTENER", "Application_SRT_LISTENER.json"},
    {"MPEGTS_OVER_UDP", "Application_MPEGTS_OVER_UDP.json"},
}};

std::optional<std::string_view> template_for(std::string_view source_type) {
    auto word = util::to_upper(source_type);
    for (const auto& row : kTemplates)
        if (row.word == word) return row.file;
    return std::nullopt;
}

// The template as a document that can take `created`: an object, or null standing for {}.
std::optional<boost::json::object> as_document(boost::json::value v) {
    if (v.is_null()) return boost::json::object{};
    if (auto* obj = v.if_object()) return std::move(*obj);
    return std::nullopt;
}

std::error_code make_dir(const fs::path& dir) {
    std::error_code ec;
    // an existing directory is no success here: it belongs to a creation that won the race
    if (!fs::create_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    return ec;
}

}  // namespace

net::Task<net::Response> add_app(net::Request& req) {
    auto body = net::json_body<LiveApp>(req);
    if (!body) co_return std::move(body.error());
    const std::string& name = body->app_name;

    if (!util::is_valid_name(name)) {
        ZLOG_WARN("prepare to add a new application : {:?} ,but the name is invalid", name);
        co_return net::reply_message(400, "invalid request!");
    }
    if (common::app_exists(name)) {
        ZLOG_WARN("prepare to add a new application : {} , But there has an application with the same name!", name);
        co_return net::reply_message(409, "Application is already exist!");
    }
    auto file = template_for(body->source_type);
    if (!file) {
        ZLOG_WARN("prepare to add a new application : {},but meet the invalid source type : {}", name,
                  body->source_type);
        co_return net::reply_message(400, "invalid source type : " + body->source_type);
    }
    if (const auto& app_type = body->app_type) {
        if (*app_type == "vod") {
            file = kVodTemplate;
        } else if (*app_type != "live") {
            ZLOG_WARN("prepare to add a new application : {},but meet the invalid app type : {}", name, *app_type);
            co_return net::reply_message(400, "invalid app type : " + *app_type);
        }
    }

    fs::path template_path = zeri::common::conf_dir() / std::string(*file);
    auto tmpl = json::read_document(template_path);
    if (!tmpl && tmpl.error().stage == json::DocumentError::Unreadable) {
        ZLOG_WARN("prepare to add a new application : {},but can not find the app template file : {}", name,
                  template_path.string());
        co_return net::reply_message(500, "internal error,can not find the file");
    }
    if (!tmpl) co_return net::reply_message(500, "internal error");
    // checked before the directory exists, so there is nothing to undo
    auto doc = as_document(std::move(*tmpl));
    if (!doc) {
        ZLOG_ERROR("the app template file is not an object : {}", template_path.string());
        co_return net::reply_message(500, "add application fail,internal error");
    }

    fs::path dir = common::app_dir(name);
    if (auto ec = make_dir(dir)) {
        ZLOG_ERROR("{}", ec.message());
        co_return net::reply_message(500, "add application fail,internal error");
    }
    ZLOG_INFO("create conf dir for application success : {}", dir.string());

    (*doc)["created"] = zeri::core::created_stamp(std::time(nullptr));
    if (auto written = common::write_app_document(name, *doc); !written) {
        ZLOG_ERROR("{}", written.error());
        // a half-made application would refuse every later creation of this name with 409
        std::error_code ec;
        std::lock_guard lk(json::file_mutex(common::app_document_path(name)));
        fs::remove_all(dir, ec);
        co_return net::reply_message(500, "add application fail,internal error");
    }

    zeri::common::schedule_registry_update(name, zeri::common::RegistryOp::Reload);
    co_return net::reply_message(200, "add new app success!");
}

}  // namespace zeri::cs::app
