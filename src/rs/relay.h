// One call from the REST server to the configuration server or the engine, and the small steps
// every REST route repeats around it: path names, URLs, status-to-reply tables.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/relay.h"
#include "net/client.h"
#include "net/http.h"

namespace zeri::rs {

inline constexpr std::string_view kConfigServer = relay::kConfigServer.name;
inline constexpr std::string_view kEngineServer = relay::kEngineServer.name;
// The engine's name as the forward and stop-after-delete warning lines have always spelled it.
inline constexpr std::string_view kEngineServerTypo = "Orvane Egine Server";

using relay::Answer;

struct Call {
    net::Method method = net::GET;
    std::string url;
    std::optional<std::string> body = std::nullopt;  // JSON text; the content type goes out without one too
    std::string_view peer = kConfigServer;
    std::string_view log_target = "zeri::rs";
    std::string_view warn_peer = {};
    bool omit_verb = false;
    std::string info_after_send = {};  // a second information line right after the send line
    bool connection_close = false;     // "Connection" "close" after the content type
};

// relay::send with the call's fields: a peer named `peer` with the configuration server's deadline.
// Build `c` as a named local and move it in: g++ 12 destroys some temporaries of a co_await
// expression twice.
net::Task<Answer> relay_call(Call c);

// CONFIG_HTTP_ROOT_PATH + "v1/cs/apps/" + app [+ "/" + tail], the name percent-encoded.
std::string config_app_url(std::string_view app, std::string_view tail = {});
// ENGINE_HTTP_ROOT_PATH + "v1/applications/" + app + "/streams" [+ "/" + stream] [+ tail].
std::string engine_streams_url(std::string_view app, std::optional<std::string_view> stream = std::nullopt,
                               std::string_view tail = {});
// One name as a URL path segment.
std::string segment(std::string_view name);

// The path parameter percent-decoded, or nullopt when it is no usable name.
std::optional<std::string> path_name(const net::Request& req, std::string_view key);

// `app_name` and one item below it (a source or a stream), both usable names.
struct PathNames {
    std::string app;
    std::string item;
};
std::optional<PathNames> path_names(const net::Request& req, std::string_view item_key);

// A peer status (404, 409 or 400) answered with a text of our own instead of the route's failure text.
struct KeptStatus {
    unsigned status = 0;  // 0: unused slot
    std::string_view text;
};

using relay::kNetworkException;

// relay::refusal with the kept statuses as its texts: no answer 500 "network exception"; a kept
// status with its text; any other status but 200 500 with `failed`. Nullopt for a 200.
std::optional<net::Response> refusal_of(const Answer& answer, std::span<const KeptStatus> kept,
                                        std::string_view failed);
// The outcome table of those statuses.
relay::Texts texts_of(std::span<const KeptStatus> kept, std::string_view failed);

// Texts of a route that only relays a change: the body of a 200 is never looked at.
struct ActionTexts {
    std::string_view ok;
    std::string_view not_found;
    std::string_view failed;
    std::optional<std::string_view> conflict = std::nullopt;  // 409 kept as 409 with this text
};
// No answer: 500 "network exception"; 200, 404, [409] and the rest by the texts.
net::Response reply_action(const Answer& answer, const ActionTexts& texts);

// Texts of a route that reads a JSON answer.
struct ReadTexts {
    std::string_view not_found;
    std::string_view failed;    // any other status than 200
    std::string_view not_json;  // 200 whose body is not JSON
};
// The parsed body of a 200, or the reply for every other outcome.
std::expected<boost::json::value, net::Response> read_answer(const Answer& answer, const ReadTexts& texts);

}  // namespace zeri::rs
