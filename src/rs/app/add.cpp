
/*
 * Checks a request to create an application and hands it on to the configuration server. The body
 * must be a JSON object with a string app_name and a supported source_type; the first check the
 * JSON fails is answered with 400, and nothing is sent on. What passes is forwarded as a whole,
 * and the server's answer becomes the reply with the texts of kRelay.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/json.h"
#include "logger/log.h"
#include "net/extract.h"
#include "rs/app/common.h"
#include "rs/app/handlers.h"
#include "util/names.h"
#include "util/text.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::app {


namespace {

// "RTP_OVER_UDP" is left out on purpose: applications of that kind are not made through here.
constexpr std::array<std::string_view, 11> kSourceTypes{
    "HLS",       "EDGE",      "FILE",      "WEBRTC",       "GB28181",         "RTMP_PUSH",
    "RTSP_PUSH", "RTMP_PULL", "RTSP_PULL", "SRT_LISTENER", "MPEGTS_OVER_UDP",
};

const RelayRule kRelay{
    .texts = {.ok = "add app success", .failed = "add application failed,internal error",
              .conflict = "duplicated app name"},
};

}  // namespace

// The list is in upper case and the input is raised to match, so "hls" and "Hls" both pass. The
// forwarded document keeps the client's own spelling.
bool is_supported_source_type(std::string_view source_type) {
    return std::ranges::find(kSourceTypes, util::to_upper(source_type)) != kSourceTypes.end();
}


net::Task<net::Response> add_app(net::Request& req) {
    auto text = net::text_body(req);
    if (!text) co_return std::move(text.error());
    auto doc = json::parse(*text);
    if (!doc) co_return net::reply_message(400, "invalid request!");

    const auto* obj = doc->if_object();
    // JSON that is not an object leaves obj and so name null and gets the reply for a missing
    // name; past that check obj is never null.
    const auto* name = obj ? obj->if_contains("app_name") : nullptr;
    if (!name || !name->is_string()) co_return net::reply_message(400, "invalid request, the app_name is missing!");
    const auto* source_type = obj->if_contains("source_type");
    if (!source_type || !source_type->is_string())
        co_return net::reply_message(400, "invalid request,the source_type is missing!");
    if (!is_supported_source_type(source_type->get_string()))
        co_return net::reply_message(400, "th source type is not supported!");
    // The field may be absent. Its text is compared exactly, so "Live" is refused.
    if (const auto* app_type = obj->if_contains("app_type"); app_type && app_type->is_string()) {
        if (app_type->get_string() != "live" && app_type->get_string() != "vod")
            co_return net::reply_message(400, "th app type is not supported!");
    }
    // the configuration server makes conf/<app_name>; a name that is no single segment never goes there
    if (!util::is_valid_name(name->get_string())) co_return net::reply_message(400, "invalid request!");

    auto answer = co_await ask_config_server(*req.context, net::POST, "v1/cs/app", json::compact(*doc), kLogTarget);
    co_return relay_reply(answer, kRelay);
}

}  // namespace zeri::rs::app
