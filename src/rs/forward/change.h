// The forward add and edit routes: one body check, one relay, one follow-up task.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::forward {

// The forward document for the configuration server from a request body: `forward_name`,
// `stream_name`, `protocol` (as sent), then the protocol's own properties in their fixed order.
// `path_forward_name` set (edit): the name comes from the path and the body's is not read.
// The error is the 400 text.
std::expected<boost::json::object, std::string_view> forward_document(
    std::string_view body, std::optional<std::string_view> path_forward_name);

// What differs between the add and the edit route.
struct Route {
    bool add;                    // POST .../forward, or PUT .../forwards/{forward_name}
    std::string_view ok;         // 200
    std::string_view not_found;  // 404 from the configuration server, and a bad path name
    std::string_view failed;     // any other status
    std::optional<std::string_view> conflict;  // 409 kept with this text
    std::string_view log_target;
};

net::Task<net::Response> change_forward(net::Request& req, const Route& route);

}  // namespace zeri::rs::forward
