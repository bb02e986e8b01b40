// Playback authorisation: the engine asks before it serves a player, and learns what to pull.
#pragma once
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http.h"

namespace zeri::cs::server::output_playback {

// The engine's description of a new player.
struct PlayInfo {
    std::string app;
    std::string stream;
    std::string remote_ip;
    std::optional<std::string> type;        // absent or null: ""
    std::optional<boost::json::value> args;  // the player's query parameters; absent or null: {}
};

// The `data` of an admitted player: {sources, allow_not_exist_stream}, decided by the source
// type of the document. `protocol` is the upper-cased protocol word.
boost::json::object play_answer(const boost::json::value& doc, std::string_view app, std::string_view stream,
                                std::string_view protocol, boost::json::storage_ptr sp = {});

// The whole 200 reply body, {"code":200,"data":<play_answer>}, byte for byte. The answer depends
// on the document, the stream and the protocol alone: it is printed once per version of the
// document, stream and protocol (per thread, a bounded number of them) and reused.
std::string play_reply(const std::shared_ptr<const boost::json::value>& doc, std::string_view app,
                       std::string_view stream, std::string_view protocol);

// POST /v1/cs/on_output_playback
net::Task<net::Response> on_output_playback(net::Request& req);

}  // namespace zeri::cs::server::output_playback

ZERI_JSON_DESCRIBE(zeri::cs::server::output_playback::PlayInfo, app, stream, remote_ip, type, args);
