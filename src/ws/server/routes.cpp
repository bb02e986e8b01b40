// The console's server administration routes that the REST server answers: setting reads and
// saves, status, version, restart, host information, server events, recording synchronisation,
// log listing and retention. Rows for the forwarder; the version and log listing shape their reply.
#include "ws/server/routes.h"

#include <chrono>

#include "ws/body_checks.h"
#include "ws/relay_rows.h"
#include "ws/page.h"
#include "ws/server/log_file_download.h"

namespace zeri::ws::server {

namespace {

// ---- setting saves -------------------------------------------------------------------------
constexpr Need kTcpPortNeeds[] = {
    {"http", "host", Type::NonEmptyText, ""}, {"http", "port", Type::Port, ""},
    {"rtmp", "host", Type::NonEmptyText, ""}, {"rtmp", "port", Type::Port, ""},
    {"rtsp", "host", Type::NonEmptyText, ""}, {"rtsp", "port", Type::Port, ""},
    {"vod", "port", Type::Port, "", true},
};
// The gateway and cascade documents: an object with the fields the configuration stores, so a
// stray value can not leave the gateway without a usable setting at the next start.
constexpr Need kGb28181Needs[] = {
    {"", "enable", Type::Bool, ""},
    {"", "sip_server_id", Type::NonEmptyText, ""},
    {"", "sip_domain_id", Type::NonEmptyText, ""},
    {"", "sip_host", Type::NonEmptyText, ""},
    {"", "sip_port", Type::Port, ""},
    {"", "sip_debug", Type::Bool, "", true},
    {"", "ondemand", Type::Bool, "", true},
    {"", "app_name", Type::Text, "", true},
    {"", "unified_password", Type::Text, "", true},
    {"", "update_channel_interval", Type::Unsigned, "", true},
    {"", "external_sip_host", Type::Text, "", true},
    {"", "external_sip_port", Type::Port, "", true},
    {"", "media_host", Type::Text, "", true},
    {"", "media_port_range", Type::Text, "", true},
    {"", "external_media_host", Type::Text, "", true},
    {"", "stream_timeout", Type::Unsigned, "", true},
    {"", "packet_dump", Type::Bool, "", true},
};
// The save of /v1/server/gb28181/super passes this table to check_table as a template argument, so
// it must stay a constant with static storage. The same holds for the other Need tables here.
constexpr Need kCascadeNeeds[] = {
    {"", "enable", Type::Bool, ""},
    {"", "super_sip_host", Type::NonEmptyText, ""},
    {"", "super_sip_port", Type::Port, ""},
    {"", "super_server_id", Type::NonEmptyText, ""},
    {"", "super_domain_id", Type::NonEmptyText, ""},
    {"", "local_sip_host", Type::NonEmptyText, ""},
    {"", "local_sip_port", Type::Port, ""},
    {"", "sip_debug", Type::Bool, "", true},
    {"", "unified_password", Type::Text, "", true},
    {"", "device_expir_time", Type::Unsigned, "", true},
    {"", "keep_alive_interval", Type::Unsigned, "", true},
    {"", "regist_retry_interval", Type::Unsigned, "", true},
};
constexpr Need kRtcNeeds[] = {
    {"signal", "host", Type::NonEmptyText, ""}, {"signal", "port", Type::Port, ""},
    {"media", "host", Type::NonEmptyText, ""},  {"media", "port", Type::Port, ""},
    {"", "enable", Type::Bool, ""},
};
// streams is only asked to be an array; the table has no entry for what its elements hold.
constexpr Need kTvWallNeeds[] = {
    {"", "protocol", Type::Text, ""},
    {"", "streams", Type::Array, ""},
    {"", "layout", Type::Text, ""},
};
constexpr Need kCloudUploadNeeds[] = {{"", "enable", Type::Bool, ""}};
constexpr Need kLogFileNeeds[] = {{"", "keep_max_days", Type::Unsigned, ""}};
// The peer is a host of ours to fetch recordings from: a literal or a host name, a real port.
constexpr Need kSyncNeeds[] = {
    {"", "ip_addr", Type::Host, ""},      {"", "port", Type::Port, ""},
    {"", "app_name", Type::Text, ""},     {"", "stream_name", Type::Text, ""},
    {"", "date", Type::Text, ""},         {"", "start_time", Type::Text, ""},
    {"", "end_time", Type::Text, ""},
};

// ---- version: running time -----------------------------------------------------------------
// [days, hours, minutes, seconds] since `startup_ms`; each unit counts only past its whole
// (exactly one day is 24 hours). Wide arithmetic: no start instant makes it wrap.
boost::json::array running_time(std::uint64_t startup_ms, std::int64_t now_ms) {
    // A start later than now gives a negative difference. None of the branches below then applies,
    // so all of it stays in seconds: a start 5000 ms ahead yields [0, 0, 0, -5].
    const __int128 elapsed = static_cast<__int128>(now_ms) - static_cast<__int128>(startup_ms);
    __int128 s = elapsed / 1000;
    __int128 days = 0, hours = 0, minutes = 0;
    // Traced for 90061 s: 1 day leaves 3661, 1 hour leaves 61, 1 minute leaves 1, so the result is
    // [1, 1, 1, 1]. With exactly 86400 this test fails and the next branch gives [0, 24, 0, 0].
    if (s > 86400) {
        days = s / 86400;
        s %= 86400;
    }
    // Works on what the day branch left, so the units have to be taken from largest to smallest.
    // Exactly 3600 is passed on and becomes 60 minutes.
    if (s > 3600) {
        hours = s / 3600;
        s %= 3600;
    }
    if (s > 60) {
        minutes = s / 60;
        s %= 60;
    }
    // A boost::json value has no 128-bit integer, so each part is narrowed to int64. The three
    // returns must keep one type, or the lambda's return type can't be deduced.
    auto clamp = [](__int128 v) {
        if (v > INT64_MAX) return INT64_MAX;
        if (v < INT64_MIN) return INT64_MIN;
        return static_cast<std::int64_t>(v);
    };
    return {clamp(days), clamp(hours), clamp(minutes), clamp(s)};
}

// Adds `running`, computed here from startup_time, to the `data` object and replies with that
// object. A body without a `data` object, or whose startup_time fails the Unsigned check, gets a
// 500 instead.
net::Response shape_version(boost::json::value body, const net::Request&, const Texts&) {
    auto* data = body.is_object() ? body.get_object().if_contains("data") : nullptr;
    const auto* start = ws::find(body, "data", "startup_time");
    if (!data || !data->is_object() || !ws::has_type(start, Type::Unsigned))
        return net::reply_message(500, "get server version fail");
    // Boost.JSON parses an integer as int64 whenever it fits, so an ordinary startup_time arrives
    // in the signed form and get_uint64 alone would not do.
    const std::uint64_t startup = start->is_uint64() ? start->get_uint64() : static_cast<std::uint64_t>(start->get_int64());
    // Milliseconds since the Unix epoch, to match startup_ms. This is the wall clock, so setting
    // it back shortens the running time shown.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // startup had to be read before this insert: a new member can make the object reallocate,
    // after which start would dangle. data itself stays valid, since only its contents grow.
    data->get_object()["running"] = running_time(startup, now);
    return net::reply_data(*data);
}

// ---- log listing: five days to a page ----------------------------------------------------------
constexpr std::size_t kDaysPerPage = 5;
constexpr QueryKey kLogInfoQuery[] = {{"page", QueryRule::Local}};

// Builds one "first~last" range for each block of five days, then copies the block the page names.
// Twelve days give three ranges, over positions 0-4, 5-9 and 10-11, and page 3 answers the last
// two days.
net::Response shape_log_info(boost::json::value body, const net::Request& req, const Texts& texts) {
    std::uint16_t page = 1;
    // A missing, empty or unreadable page counts as 1. A literal 0 does parse, so it selects the
    // first block further down but is echoed as 0 in the reply.
    if (auto value = ws::query_value(req, "page"); value && *value && !(*value)->empty())
        page = ws::parse_page(**value).value_or(1);
    const auto list = ws::member(ws::member(body, "data"), "list");
    const boost::json::array empty;
    // Both arms are const lvalues, so the reference binds without a copy, and list and empty must
    // live as long as days is used. A `list` that is not an array reads as no days.
    const auto& days = list.is_array() ? list.get_array() : empty;

    // An entry without a text `day` gives an empty view, so a range can have a blank side.
    auto day_of = [](const boost::json::value& entry) -> std::string_view {
        const auto* d = ws::find(entry, "", "day");
        return d && d->is_string() ? std::string_view(d->get_string()) : std::string_view();
    };
    boost::json::array nav;
    for (std::size_t first = 0; first < days.size(); first += kDaysPerPage) {
        // The last block may be short: with 12 days and first at 10, min(15, 12) - 1 is 11. The
        // subtraction can't wrap, because the loop runs only while there is a day at first.
        const std::size_t last = std::min(first + kDaysPerPage, days.size()) - 1;
        std::string range(day_of(days[first]));
        range += '~';
        range += day_of(days[last]);
        nav.emplace_back(std::move(range));
    }
    // Pages count from 1 and blocks from 0; the test for 0 keeps page - 1 from going negative and
    // turning into a huge index.
    const std::size_t index = page == 0 ? 0 : page - 1;
    // Unlike filter_by_page, a page past the end is refused rather than pulled back to the last
    // one. An empty listing has no ranges, so it is refused for every page.
    if (index >= nav.size()) return net::reply_message(500, texts.failed);

    boost::json::array rows;
    for (std::size_t i = index * kDaysPerPage; i < std::min((index + 1) * kDaysPerPage, days.size()); ++i)
        rows.push_back(days[i]);
    boost::json::object data;
    data["keep_max_days"] = ws::member(ws::member(body, "data"), "keep_max_days");
    data["date_nav"] = std::move(nav);
    data["page"] = page;
    data["list"] = std::move(rows);
    return net::reply_data(data);
}

// ---- server events ---------------------------------------------------------------------------
constexpr QueryKey kEventQuery[] = {
    {"category", QueryRule::Required},   {"direction", QueryRule::Required}, {"date", QueryRule::Required},
    {"start_time", QueryRule::Required}, {"end_time", QueryRule::Required},  {"remote_host", QueryRule::NonEmpty},
    {"page", QueryRule::Local},          {"count_per_page", QueryRule::Local},
};
// Names the same five keys that kEventQuery marks Required, in another order, with direction last.
// The event row passes both lists, so a change to the Required keys concerns this one too.
constexpr std::string_view kEventCheckOrder[] = {"category", "date", "start_time", "end_time", "direction"};

// ---- rows ------------------------------------------------------------------------------------
Route setting_read(std::string_view pattern, std::string_view log_target, std::string_view not_json,
                   std::string_view failed) {
    // The ws:: is needed: unqualified, the name would find this function, which hides the one it
    // wraps.
    return ws::setting_read(pattern, log_target, {.not_json = not_json, .failed = failed});
}

Route setting_save(std::string_view pattern, std::string_view log_target, std::string_view ok,
                   std::string_view failed, ws::BodyCheck check) {
    // A save answers a text of its own, so ok and failed are set and not_json keeps its default.
    return ws::setting_save(pattern, log_target, {.ok = ok, .failed = failed}, check);
}

// A path such as /v1/server/tcpPort stands here twice, as a read and as a POST save. The rows of
// kind Own are the ones that name a shape function for their reply. Designated fields must follow
// the order in which the row type declares them, or the row won't compile.
const Route kRows[] = {
    setting_read("/v1/server/tcpPort", "zeri::ws::server::get_tcp_port", "get setting of tcp port failed",
                 "get setting of tcp port failed,internal error"),
    setting_read("/v1/server/gb28181", "zeri::ws::server::get_gb28181", "get setting of GB28181 failed",
                 "get setting of GB28181 failed,internal error"),
    setting_read("/v1/server/gb28181/super", "zeri::ws::server::get_gb28181_super", "get setting of GB28181 failed",
                 "get setting of GB28181 failed,internal error"),
    setting_read("/v1/server/rtc", "zeri::ws::server::get_rtc", "get setting of webrtc failed",
                 "get setting of webrtc failed,internal error"),
    setting_read("/v1/server/tvwall/setting", "zeri::ws::server::get_tv_wall", "get tvwall setting failed",
                 "get tvwall setting failed,internal error"),
    setting_read("/v1/server/cloudUpload", "zeri::ws::server::get_cloud_upload_info", "get cloud uplaod info failed",
                 "get cloud upload info failed,internal error"),

    setting_save("/v1/server/tcpPort", "zeri::ws::server::set_tcp_port", "save setting of tcp port success",
                 "save setting of tcp port failed,internal error", ws::check_table<kTcpPortNeeds>),
    setting_save("/v1/server/gb28181", "zeri::ws::server::set_gb28181", "sava setting of GB28181 success",
                 "sava setting of GB28181 failed,internal error", ws::check_table<kGb28181Needs>),
    setting_save("/v1/server/gb28181/super", "zeri::ws::server::set_gb28181_super", "sava setting of GB28181 success",
                 "sava setting of GB28181 failed,internal error", ws::check_table<kCascadeNeeds>),
    setting_save("/v1/server/rtc", "zeri::ws::server::set_rtc", "sava setting of webrtc success",
                 "sava setting of webrtc failed,internal error", ws::check_table<kRtcNeeds>),
    setting_save("/v1/server/tvwall/setting", "zeri::ws::server::set_tv_wall", "save setting of tv wall success",
                 "save setting of tv wall failed,internal error", ws::check_table<kTvWallNeeds>),
    setting_save("/v1/server/cloudUpload/setting", "zeri::ws::server::set_cloud_upload_info",
                 "save setting of cloud upload success", "save setting of cloud upload failed,internal error",
                 ws::check_table<kCloudUploadNeeds>),

    {.pattern = "/v1/server/status",
     .kind = Kind::Data,
     .texts = {.not_json = "get statistic failed", .failed = "get data of statistic failed,internal error"},
     .log_target = "zeri::ws::server::statistic"},
    {.pattern = "/v1/server/version",
     .kind = Kind::Own,
     .texts = {.not_json = "get server version failed", .failed = "get server version fail,internal error"},
     .log_target = "zeri::ws::server::version",
     .shape = shape_version},
    {.method = net::PUT,
     .pattern = "/v1/server/restart",
     .texts = {.ok = "server restart success!", .failed = "server restart fail,internal error"},
     .log_target = "zeri::ws::server::restart",
     .body = Body::Fixed,
     .fixed_body = R"({"value":true})"},
    {.pattern = "/v1/server/osInfo",
     .kind = Kind::Data,
     .texts = {.not_json = "get os info failed", .failed = "get os info failed,internal error"},
     .log_target = "zeri::ws::server::os_info"},

    {.pattern = "/v1/server/event",
     .kind = Kind::Own,
     .texts = {.not_json = "get event list failed", .failed = "get event failed,internal error"},
     .log_target = "zeri::ws::server::event",
     .query = kEventQuery,
     .required_order = kEventCheckOrder,
     .shape = ws::paged_events},

    {.method = net::POST,
     .pattern = "/v1/server/syncRecordingFile",
     .kind = Kind::Whole,
     .texts = {.not_json = "sync recording file failed", .failed = "sync recording file failed,internal error"},
     .log_target = "zeri::ws::server::sync_recording",
     .body = Body::Checked,
     .check = ws::check_table<kSyncNeeds>},
    {.pattern = "/v1/server/syncRecord/{task_id}",
     .kind = Kind::Whole,
     .texts = {.not_json = "get sync task status fail", .failed = "get sync task status fail,internal error",
               .not_found = "can not find the sync task"},
     .log_target = "zeri::ws::server::sync_status"},

    {.pattern = "/v1/server/logInfo",
     .kind = Kind::Own,
     .texts = {.not_json = "invalid JSON response", .failed = "get log info failed,internal error"},
     .log_target = "zeri::ws::server::get_log_info",
     .query = kLogInfoQuery,
     .shape = shape_log_info,
     .not_json_log = "failed to parse JSON from rest server: "},
    {.method = net::POST,
     .pattern = "/v1/server/logFile/setting",
     .texts = {.ok = "sava setting of log file success", .failed = "sava setting of log file failed,internal error"},
     .log_target = "zeri::ws::server::set_log_info",
     .body = Body::Checked,
     .check = ws::check_table<kLogFileNeeds>,
     .cache = relay::Cache::NoStore},
};

}  // namespace

std::vector<net::Route> routes() {
    auto out = ws::entries(kRows);
    // Kept out of kRows because download opens a file under logs/ itself and calls no REST server.
    // Its pattern also covers /v1/server/logFile/setting, but that row is a POST and this one a
    // GET.
    out.push_back({net::GET, "/v1/server/logFile/{file_name}", log_file_download::download});
    return out;
}

}  // namespace zeri::ws::server
