// The REST server's calls to the configuration server and the engine over the relay
// (common/relay.h), and the small steps every REST route repeats around them: path names, URLs.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <optional>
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

using relay::Call;

// The configuration server's root + "v1/cs/apps/" + app [+ "/" + tail], the name percent-encoded.
std::string config_app_url(const core::Context& ctx, std::string_view app, std::string_view tail = {});
// The engine's root + "v1/applications/" + app + "/streams" [+ "/" + stream] [+ tail].
std::string engine_streams_url(const core::Context& ctx, std::string_view app,
                               std::optional<std::string_view> stream = std::nullopt, std::string_view tail = {});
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

using relay::kNetworkException;

// A route that only relays a change: no answer 500 "network exception"; 200 `ok`, whose body is
// never looked at; the kept statuses and the rest by the texts.
net::Response reply_action(const Answer& answer, const relay::Texts& texts);

// A route that reads a JSON answer: the parsed body of a 200, or the reply for every other outcome.
std::expected<boost::json::value, net::Response> read_answer(const Answer& answer, const relay::Texts& texts);

}  // namespace zeri::rs
