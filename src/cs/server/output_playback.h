// Playback authorisation: the engine asks before it serves a player, and learns what to pull.
#pragma once
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "util/text_hash.h"

namespace zeri::cs::server {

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

// The 200 reply bodies of one version of a document, {"code":200,"data":<play_answer>}, byte for
// byte. Everything that depends on the document alone is printed when they are made: a reply is
// then a copy, or the stream's name set between printed pieces. Immutable once made; it refers to
// `doc` and `app`, which must outlive it (it is part of a view of the application's version).
class PlayReplies {
public:
    PlayReplies(const boost::json::value& doc, std::string_view app);
    std::string of(std::string_view stream, std::string_view protocol) const;

private:
    // An edge's reply around the stream's name, which goes in twice: as the stream and in the URL.
    struct AroundStream {
        std::string before_stream;
        std::string before_url_stream;
        std::string after;
    };
    void prepare();

    const boost::json::value& doc_;
    std::string_view app_;
    bool prepared_ = false;  // false: every reply is printed when asked for
    std::vector<std::string> fixed_;                  // by protocol: the reply when the stream plays no part
    std::vector<std::optional<AroundStream>> edge_;   // by protocol: an edge's reply around the stream
    std::unordered_map<std::string, std::string, util::TextHash, std::equal_to<>> by_source_;
};

// POST /v1/cs/on_output_playback
net::Task<net::Response> on_output_playback(net::Request& req);

}  // namespace zeri::cs::server

ZERI_JSON_DESCRIBE(zeri::cs::server::PlayInfo, app, stream, remote_ip, type, args);
