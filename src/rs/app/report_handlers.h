// Handlers of the REST server's per-application reports: events, HLS report, live status,
// playback statistics.
#pragma once
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::app {

// How one relay of an event query to the configuration server differs from the other.
struct EventRelay {
    std::string_view route;   // "event" or "eventReport", after v1/cs/apps/<app>/
    bool whole_answer;        // reply the answer itself, not {"code":200,"list":answer.list}
    std::string_view log_target;
    std::function<bool()> client_left = {};  // the caller's (Request::client_left), for a list passed on
};

// The 400 refusal naming the first key of `keys` that the query lacks, in the given order.
std::optional<net::Response> missing_query_key(std::initializer_list<std::pair<std::string_view, bool>> keys);

// Relays `query` (already encoded, without "?") for the application named by the raw path
// parameter `app_param`.
net::Task<net::Response> relay_event_query(const core::Context& ctx, std::string app_param, std::string query,
                                           EventRelay what);

// Query of GET /v1/apps/{app_name}/event; the handler demands the first five.
struct EventInfo {
    std::optional<std::string> stream_name;
    std::optional<std::string> category;
    std::optional<std::string> date;
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
    std::optional<std::string> sid;
    std::optional<std::string> remote_host;
    std::optional<std::string> protocol;
    std::optional<bool> only_warn_log;
};

// GET /v1/apps/{app_name}/event
net::Task<net::Response> get_event(net::Request& req);

// Query of GET /v1/apps/{app_name}/eventReport; the handler demands all three.
struct ReportEventInfo {
    std::optional<std::string> stream_name;
    std::optional<std::string> category;
    std::optional<std::string> date;
};

// GET /v1/apps/{app_name}/eventReport
net::Task<net::Response> get_event_report(net::Request& req);

// GET /v1/apps/{app_name}/status
net::Task<net::Response> get_statistic(net::Request& req);

// Query of GET /v1/apps/{app_name}/playback/statistic.
struct QueryParam {
    std::optional<std::string> stream_name;
    std::optional<std::string> remote_ip;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
};

// GET /v1/apps/{app_name}/playback/statistic
net::Task<net::Response> get_playback_statistic(net::Request& req);

}  // namespace zeri::rs::app

ZERI_JSON_DESCRIBE(zeri::rs::app::EventInfo, stream_name, category, date, start_time, end_time, sid,
                   remote_host, protocol, only_warn_log);
ZERI_JSON_DESCRIBE(zeri::rs::app::ReportEventInfo, stream_name, category, date);
ZERI_JSON_DESCRIBE(zeri::rs::app::QueryParam, stream_name, remote_ip, start_date, end_date);
