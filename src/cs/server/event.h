// The engine's server-wide events of one category and day, read from event/unKnow/unKnow/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::server {

// Query of GET /v1/cs/server/event.
struct EventInfo {
    std::string category;
    std::string date;
    std::string start_time;
    std::string end_time;
    std::optional<std::string> direction;
    std::optional<std::string> remote_host;
};

// One server-wide event line, and one element of the reply's list.
struct EventObj {
    std::string category;
    std::string event;
    std::uint64_t timestamp = 0;
    std::optional<std::string> direction;
    std::optional<std::string> sid;
    std::optional<std::string> remote_host;
    std::optional<std::string> local_host;
    std::optional<std::uint16_t> remote_port;
    std::optional<std::uint16_t> local_port;
};

// A category names a file of its own: letters, digits, "_" and "-" only.
bool is_category_name(std::string_view category);

// One line into an event; nullopt for anything that is not one.
std::optional<EventObj> read_event(std::string_view line);

// GET /v1/cs/server/event
net::Task<net::Response> get_event(net::Request& req);

}  // namespace zeri::cs::server

ZERI_JSON_DESCRIBE(zeri::cs::server::EventInfo, category, date, start_time, end_time, direction, remote_host);
ZERI_JSON_DESCRIBE(zeri::cs::server::EventObj, category, event, timestamp, direction, sid, remote_host,
                   local_host, remote_port, local_port);
