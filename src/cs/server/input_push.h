// Publish authorisation: the engine asks before it accepts a pushed stream.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::server {

// The engine's description of a new publisher.
struct PushInfo {
    std::string app;
    std::string stream;
    std::string remote_ip;
    std::optional<std::string> type;        // absent or null: ""
    std::optional<boost::json::value> args;  // the publisher's query parameters; absent or null: {}
};

// POST /v1/cs/on_input_push
net::Task<net::Response> on_input_push(net::Request& req);

}  // namespace zeri::cs::server

ZERI_JSON_DESCRIBE(zeri::cs::server::PushInfo, app, stream, remote_ip, type, args);
