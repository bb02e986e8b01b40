// Handlers of the REST server's administration routes: server-wide settings, the engine's
// version, status and restart, server events, log files, recording download and synchronisation.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "net/router.h"

namespace zeri::rs::server {

// The setting relays to the configuration server, one relay row each (settings.cpp).
std::vector<net::Route> setting_routes();

net::Task<net::Response> get_version(net::Request& req);
net::Task<net::Response> get_statistic(net::Request& req);
net::Task<net::Response> restart(net::Request& req);
net::Task<net::Response> get_event(net::Request& req);
net::Task<net::Response> get_log_info(net::Request& req);
net::Task<net::Response> download(net::Request& req);
net::Task<net::Response> start_sync(net::Request& req);
net::Task<net::Response> get_sync_status(net::Request& req);

// The engine's status counters made whole: eleven non-negative integers in their groups. False
// when `data` or a group is there but no object (nothing to fill in).
bool normalise_statistic(boost::json::value& data);

// The version's `data` with `ver` a text; false when `data` is there but no object.
bool normalise_version(boost::json::value& data);

struct EventInfo {
    std::optional<std::string> category, date, start_time, end_time, direction, remote_host;
};

struct QueryInfo {
    std::optional<std::string> file_path, file_name;
};

}  // namespace zeri::rs::server

ZERI_JSON_DESCRIBE(zeri::rs::server::EventInfo, category, date, start_time, end_time, direction, remote_host);
ZERI_JSON_DESCRIBE(zeri::rs::server::QueryInfo, file_path, file_name);

namespace zeri::rs::server {
// Day text of a log file's name (see the log listing); exposed for the tests.
std::string log_day(std::string_view name, std::string_view today_text);
boost::json::array list_log_files(const std::filesystem::path& dir, std::string_view today_text);
}  // namespace zeri::rs::server
