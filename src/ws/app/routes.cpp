// The console's application routes: creation, deletion, list, status, the six setting reads and
// saves, events, event report and playback statistic. Each is a row for the forwarder; only what
// differs between them is written here.
#include "ws/app/routes.h"

#include "util/text.h"
#include "ws/body_checks.h"
#include "ws/relay_rows.h"
#include "ws/page.h"

namespace zeri::ws::app {

namespace {

// ---- creation ------------------------------------------------------------------------------
constexpr std::string_view kSourceTypes[] = {"HLS",       "EDGE",      "FILE",         "WEBRTC",
                                             "GB28181",   "RTMP_PUSH", "RTMP_PULL",    "RTSP_PUSH",
                                             "RTSP_PULL", "SRT_LISTENER", "MPEGTS_OVER_UDP"};

// Gives the refusal text, or nullopt when nothing is wrong. The first failure ends the check: {}
// is answered about app_name though source_type is absent too, and so is a body that is no object,
// since ws::find gives null for it. The returned views point at literals and do not depend on the
// body.
std::optional<std::string_view> check_new_app(const boost::json::value& body) {
    const auto* name = ws::find(body, "", "app_name");
    if (!name || !name->is_string()) return "invalid request, the app_name is missing!";
    const auto* source = ws::find(body, "", "source_type");
    if (!source || !source->is_string()) return "invalid request,the source_type is missing!";
    // Case is ignored through an upper-case copy, so rtmp_push matches RTMP_PUSH, while the body
    // keeps the spelling it came with. New entries of kSourceTypes must be in upper case or they
    // can never match.
    const std::string upper = util::to_upper(source->get_string());
    bool known = false;
    for (auto t : kSourceTypes) known = known || upper == t;
    if (!known) return "th source type is not supported!";
    // app_type may be left out. Unlike source_type it is compared as written, so vod passes and
    // VOD is refused.
    if (const auto* type = ws::find(body, "", "app_type"); type && type->is_string())
        if (type->get_string() != "live" && type->get_string() != "vod") return "th app type is not supported!";
    return std::nullopt;
}

// ---- list ----------------------------------------------------------------------------------
constexpr QueryKey kListQuery[] = {{"type", QueryRule::Always, "live"}};

// A reply refuses the request, nullopt raises no objection. An absent type passes too; kListQuery
// names live beside that key.
std::optional<net::Response> check_list_type(const net::Request& req) {
    auto type = ws::query_value(req, "type");
    // Two levels are unwrapped in turn, the result of the lookup and the value inside it, and &&
    // keeps either from being dereferenced while empty. type=vod passes, type=Live gets the 404.
    if (type && *type && **type != "live" && **type != "vod")
        return net::reply_message(404, "the app type is not supported");
    return std::nullopt;
}

// ---- setting saves ---------------------------------------------------------------------------
constexpr Need kInputNeeds[] = {
    {"", "gop", Type::Bool, "the property gop is missing"},
    {"", "stream_timeout", Type::Unsigned, "the property stream_timeout is missing"},
};
// Type::Text is met by any JSON string, the empty one included. So the two address lists,
// shared_key and callback_url may be empty but must not be left out, and null does not stand for
// empty.
constexpr Need kPlaybackNeeds[] = {
    {"", "cdn_origin", Type::Bool, "the property 'cdn_origin' is missing"},
    {"", "cross_domain", Type::Bool, "the property 'cross_domain' is missing"},
    {"", "token_protect", Type::Bool, "the property 'token_protect' is missing"},
    {"", "protocol_rtmp", Type::Bool, "the property 'protocol_rtmp' is missing"},
    {"", "protocol_rtsp", Type::Bool, "the property 'protocol_rtsp' is missing"},
    {"", "protocol_flv", Type::Bool, "the property 'protocol_flv' is missing"},
    {"", "protocol_hls", Type::Bool, "the property 'protocol_hls' is missing"},
    {"", "max_segment_duration", Type::Unsigned, "the property 'max_segment_duration' is missing"},
    {"", "shared_key", Type::Text, "the property 'shared_key' is missing"},
    {"", "white_ip_list", Type::Text, "the property 'white_ip_list' is missing"},
    {"", "black_ip_list", Type::Text, "the property 'black_ip_list' is missing"},
    {"", "callback_url", Type::Text, "the property 'callback_url' is missing"},
};
// Record and snapshot paths must be absolute, without "..", and not "/": the engine writes there.
constexpr Need kRecordNeeds[] = {
    {"", "enable", Type::Bool, "the property 'enable' is missing"},
    {"", "fmp4", Type::Bool, "the property 'fmp4' is missing"},
    {"", "max_segment_duration", Type::Unsigned, "the property 'max_segment_duration' is missing"},
    {"", "max_days", Type::Unsigned, "the property 'max_days' is missing"},
    {"", "path", Type::AbsolutePath, "the property 'path' is missing"},
};
// time_window may be 0 here, while -1, 1.5 and "60" are no Type::Unsigned and get the text of a
// missing property.
constexpr Need kNvrNeeds[] = {
    {"", "enable", Type::Bool, "the property 'enable' is missing"},
    {"", "time_window", Type::Unsigned, "the property 'time_window' is missing"},
};
// The first column is the object that holds the key, so codec is looked up inside audio and inside
// video, as in "audio": {"codec": "x"}. A codec at the top level does not count, and an audio that
// is no object reads as a missing codec.
constexpr Need kTranscodeNeeds[] = {
    {"", "enable", Type::Bool, "the property 'enable' is missing"},
    {"audio", "codec", Type::Text, "the property of the audio's codec is missing"},
    {"video", "codec", Type::Text, "the property of the video's codec is missing"},
};
// A row cannot depend on the value of another key, so max_storage_minute_time is left to
// check_snapshot. strategy has to stay here as Type::Text, since that function reads it as a
// string afterwards.
constexpr Need kSnapshotNeeds[] = {
    {"", "enable", Type::Bool, "the property 'enable' is missing"},
    {"", "path", Type::AbsolutePath, "the property of the path is missing"},
    {"", "max_segment_duration", Type::Unsigned, "the property of the max_segment_duration is missing"},
    {"", "strategy", Type::Text, "the property of the strategy is missing"},
};

std::optional<std::string_view> check_snapshot(const boost::json::value& body) {
    if (auto failed = ws::first_failure(body, kSnapshotNeeds)) return failed;
    // strategy is dereferenced without a test: the table check has returned already unless it is
    // there and a string, so the order of the two checks must stay. With Timestamp, a
    // max_storage_minute_time of 10 passes and one that is absent, -1 or "10" is refused; with
    // another strategy the key is not looked at.
    if (ws::find(body, "", "strategy")->get_string() == "Timestamp" &&
        !ws::has_type(ws::find(body, "", "max_storage_minute_time"), Type::Unsigned))
        return "the property of the max_storage_minute_time is missing";
    return std::nullopt;
}

// ---- events ----------------------------------------------------------------------------------
constexpr QueryKey kEventQuery[] = {
    {"stream_name", QueryRule::Required}, {"category", QueryRule::Required},
    {"date", QueryRule::Required},        {"start_time", QueryRule::Required},
    {"end_time", QueryRule::Required},    {"sid", QueryRule::NonEmpty},
    {"remote_host", QueryRule::NonEmpty}, {"protocol", QueryRule::NonEmpty},
    {"only_warn_log", QueryRule::Flag},   {"page", QueryRule::Local},
    {"count_per_page", QueryRule::Local},
};
constexpr QueryKey kReportQuery[] = {
    {"stream_name", QueryRule::Required},
    {"category", QueryRule::Required},
    {"date", QueryRule::Required},
};
// The range is given by start_date and end_date, not by one date with start_time and end_time as
// in kEventQuery, so a query for one route does not fit the other.
constexpr QueryKey kStatisticQuery[] = {
    {"stream_name", QueryRule::Required},
    {"start_date", QueryRule::Required},
    {"end_date", QueryRule::Required},
    {"remote_ip", QueryRule::Always},
};

// Shared by the event and eventReport rows, so a changed text changes both replies.
constexpr Texts kEventTexts{
    .not_json = "get event list failed",
    .failed = "get app event failed,internal error",
    .not_found = "the app referred is not exist",
};

// ---- rows ------------------------------------------------------------------------------------
constexpr std::string_view kNoApp = "the app is not exist";

// Adds the not_found text that the setting reads have in common. The arguments are views and kRows
// lives as long as the program, so pass literals or other text that lasts as long.
Route setting_read(std::string_view pattern, std::string_view log_target, std::string_view not_json,
                   std::string_view failed) {
    // The ws:: is needed: inside this namespace the plain name finds the four-argument function
    // above, which hides the shared one.
    return ws::setting_read(pattern, log_target, {.not_json = not_json, .failed = failed, .not_found = kNoApp});
}

// The counterpart for saves. Its third argument is the success text, where setting_read takes the
// not_json text; both are string views, so a mix-up compiles. check is either an instance of
// ws::check_table over one of the tables above or a function such as check_snapshot.
Route setting_save(std::string_view pattern, std::string_view log_target, std::string_view ok,
                   std::string_view failed, ws::BodyCheck check) {
    return ws::setting_save(pattern, log_target, {.ok = ok, .failed = failed, .not_found = kNoApp}, check);
}

// Members must be named in the order Route declares them, as C++20 asks of designated
// initialisers, and one not named keeps its default. Each settings pattern stands twice, for
// reading and for saving, so a changed path has to be changed in both. The helpers are not
// constexpr, so the table may be filled only during start-up; do not call routes() from the
// initialiser of a static object in another source file.
const Route kRows[] = {
    {.method = net::POST,
     .pattern = "/v1/app",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "add app success", .failed = "add application failed,internal error",
               .conflict = "duplicated app name"},
     .log_target = "zeri::ws::app::add",
     .body = Body::Checked,
     .check = check_new_app},
    {.method = net::DELETE,
     .pattern = "/v1/apps/{app_name}",
     .ok_body = relay::OkBody::Skipped,
     .texts = {.ok = "delete app success", .failed = "delete application failed,internal error",
               .not_found = "the application referred is not exist"},
     .log_target = "zeri::ws::app::delete"},
    {.pattern = "/v1/apps",
     .kind = Kind::List,
     .texts = {.not_json = "get app list failed", .failed = "get app list failed,internal error"},
     .log_target = "zeri::ws::app::list",
     .query = kListQuery,
     .precheck = check_list_type},
    {.pattern = "/v1/apps/{app_name}/status",
     .kind = Kind::Data,
     .texts = {.not_json = "get statistic of app failed", .failed = "get data of statistic failed,internal error",
               .not_found = "the application referred is not exist"},
     .log_target = "zeri::ws::app::statistic"},

    setting_read("/v1/apps/{app_name}/input/setting", "zeri::ws::app::get_input_setting",
                 "get app input setting failed", "get app input setting failed,internal error"),
    setting_read("/v1/apps/{app_name}/playback/setting", "zeri::ws::app::get_playback_setting",
                 "get app playback setting failed", "get app playback setting failed,internal error"),
    setting_read("/v1/apps/{app_name}/record/setting", "zeri::ws::app::get_record_setting",
                 "get app record setting failed", "get app record setting failed,internal error"),
    setting_read("/v1/apps/{app_name}/nvr/setting", "zeri::ws::app::get_nvr_setting", "get app nvr setting failed",
                 "get app nvr setting failed,internal error"),
    setting_read("/v1/apps/{app_name}/transcode/setting", "zeri::ws::app::get_transcode_setting",
                 "get app transcode setting failed", "get app transcode setting failed,internal error"),
    setting_read("/v1/apps/{app_name}/snapshot/setting", "zeri::ws::app::get_snapshot_setting",
                 "get app snapshot setting failed", "get app snapshot setting failed,internal error"),

    setting_save("/v1/apps/{app_name}/input/setting", "zeri::ws::app::save_input_setting",
                 "save app input setting success", "save app input setting failed,internal error",
                 ws::check_table<kInputNeeds>),
    setting_save("/v1/apps/{app_name}/playback/setting", "zeri::ws::app::save_playback_setting",
                 "save app playback setting success", "save app playback setting failed,internal error",
                 ws::check_table<kPlaybackNeeds>),
    setting_save("/v1/apps/{app_name}/record/setting", "zeri::ws::app::save_record_setting",
                 "save app record setting success", "save app record setting failed,internal error",
                 ws::check_table<kRecordNeeds>),
    setting_save("/v1/apps/{app_name}/nvr/setting", "zeri::ws::app::save_nvr_setting", "save app nvr setting success",
                 "save app nvr setting failed,internal error", ws::check_table<kNvrNeeds>),
    setting_save("/v1/apps/{app_name}/transcode/setting", "zeri::ws::app::save_transcode_setting",
                 "save app transcode setting success", "save app transcode setting failed,internal error",
                 ws::check_table<kTranscodeNeeds>),
    setting_save("/v1/apps/{app_name}/snapshot/setting", "zeri::ws::app::save_snapshot_setting",
                 "save app snapshot setting success", "save app snapshot setting failed,internal error",
                 check_snapshot),

    {.pattern = "/v1/apps/{app_name}/event",
     .kind = Kind::Own,
     .texts = kEventTexts,
     .log_target = "zeri::ws::app::event",
     .query = kEventQuery,
     .shape = ws::paged_events},
    {.pattern = "/v1/apps/{app_name}/eventReport",
     .kind = Kind::Whole,
     .texts = kEventTexts,
     .log_target = "zeri::ws::app::event_report",
     .query = kReportQuery},
    {.pattern = "/v1/apps/{app_name}/playback/statistic",
     .kind = Kind::List,
     .texts = {.not_json = "get app playback statistic data failed",
               .failed = "get app playback statistic data failed,internal error",
               .not_found = "get app playback statistic data failed"},
     .log_target = "zeri::ws::app::get_playback_statistic",
     .query = kStatisticQuery},
};

}  // namespace

// kRows lives until the program ends, so whatever the entries keep of a row stays valid after this
// vector is handed on.
std::vector<net::Route> routes() { return ws::entries(kRows); }

}  // namespace zeri::ws::app
