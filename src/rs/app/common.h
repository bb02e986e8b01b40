// What the REST application routes share: the application lookup, and the relay of one request
// to the configuration server with the mapping of its outcome to our own reply.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/client.h"
#include "net/http.h"
#include "rs/relay.h"

namespace zeri::rs::app {

// The application's configuration document from the configuration server, with `name` set to
// `app_name`. Failure texts: "the app is not exist" (404, or a name that can be no application)
// or "internal error" (anything else); callers only log them. The name is percent-encoded. Asked
// of the context's configuration server.
net::Task<std::expected<boost::json::object, std::string>> get_app_info(const core::Context& context,
                                                                       std::string app_name);

using Outcome = Answer;

// `path` below the configuration server's root URL `root`, already encoded.
net::Task<Outcome> ask_config_server(const core::Context& ctx, net::Method method, std::string path,
                                     std::optional<std::string> body, std::string_view log_target);

// A route that relays one request to the configuration server: its outcome table is a relay row
// (kind Action, Data or List; texts of the statuses kept).
using RelayRule = relay::Row;

// The reply for the configuration server's outcome by the rule's outcome table.
net::Response relay_reply(const Outcome& outcome, const RelayRule& rule);

// A name for an outgoing URL: decoded from the raw path parameter; nullopt when it can be no
// application's name (so it never reaches the peer).
std::optional<std::string> app_name_param(const net::Request& req);

}  // namespace zeri::rs::app
