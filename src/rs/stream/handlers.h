// Handlers of the REST server's stream and recording routes.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::stream {

// Filters of the stream list; absent or empty leaves a filter off.
struct StreamQuery {
    std::optional<std::string> stream_name;
    std::optional<std::string> remote_ip;
    std::optional<std::string> source_url;
};
// One engine stream as the list shows it, or nullopt when it is left out by the filters.
std::optional<boost::json::object> stream_entry(const boost::json::value& element, const StreamQuery& query);
net::Task<net::Response> get_stream_list(net::Request& req);

net::Task<net::Response> get_stream_info(net::Request& req);

net::Task<net::Response> stop_stream(net::Request& req);

// The recording order for the engine, from the application document and the application's name.
boost::json::object recording_order(const boost::json::object& app_doc, std::string_view app_name);
net::Task<net::Response> start_recording(net::Request& req);
net::Task<net::Response> stop_recording(net::Request& req);

}  // namespace zeri::rs::stream

ZERI_JSON_DESCRIBE(zeri::rs::stream::StreamQuery, stream_name, remote_ip, source_url);
