// The broadcast routes' one relay: what differs between them is a row of data (method, path,
// body, texts, which of the configuration server's statuses are kept).
#pragma once
#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "rs/relay.h"
#include "rs/vlive/checks.h"

namespace zeri::rs::vlive {

struct VplanRoute {
    net::Method method = net::GET;
    // Below CONFIG_HTTP_ROOT_PATH; "{channel_id}" and "{plan_id}" stand for the path parameters.
    std::string_view path;
    Body body = Body::none;
    std::string_view ok;      // the reply to a 200, whose body is not read
    std::string_view failed;  // 500, for every status not kept
    std::array<KeptStatus, 2> kept = {};
    // 400 and 409 go back with the configuration server's own code and message.
    bool peer_message = false;
    std::string_view log_target;
};

// The configuration server's URL of `path`, the parameters decoded from the request and
// percent-encoded again, so that an id is always one segment there.
std::string vplan_url(const net::Request& req, std::string_view path);

// Checks the body, relays, and answers by the row.
net::Task<net::Response> relay_vplan(const net::Request& req, const VplanRoute& route);

// A read: the call without a body, for the routes that look into the answer themselves.
net::Task<Answer> ask_vplan(const net::Request& req, std::string_view path, std::string_view log_target);

// The parsed body of a 200; no answer is 500 "network exception", any other status 500 `failed`
// (no status kept), a body that is not JSON 500 `not_json`.
std::expected<boost::json::value, net::Response> answer_json(const Answer& answer, std::string_view failed,
                                                             std::string_view not_json);

// The replies to the configuration server's outcome, one per kind of route.
net::Response action_reply(const Answer& answer, const VplanRoute& route);
net::Response plan_list_reply(const Answer& answer);
net::Response setting_reply(const Answer& answer);
// `live`: whether a publisher holds a channel key.
net::Response channel_list_reply(const Answer& answer, const std::function<bool(std::string_view)>& live);

}  // namespace zeri::rs::vlive
