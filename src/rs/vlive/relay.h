// The broadcast routes' one relay: what differs between them is a relay row against the
// configuration server (method, path, body check, texts, which statuses are kept).
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/relay.h"
#include "net/http.h"
#include "rs/relay.h"
#include "rs/vlive/checks.h"

namespace zeri::rs::vlive {

using VplanRoute = relay::Row;

// A row's body check made from the broadcast body kinds.
template <Body B>
std::optional<std::string_view> check_as(const boost::json::value& doc) {
    return body_refusal(B, doc);
}

// Checks the body, relays, and answers by the row.
net::Task<net::Response> relay_vplan(net::Request& req, const VplanRoute& route);

// A read: the call without a body, for the routes that look into the answer themselves. The ids
// of `path` ("{channel_id}") are filled as a row's are: decoded and encoded again, one segment
// there; an id of "." or ".." is refused with 400 "invalid request!" and nothing is sent.
net::Task<std::expected<Answer, net::Response>> ask_vplan(const net::Request& req, std::string_view path,
                                                        std::string_view log_target);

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
