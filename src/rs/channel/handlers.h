// Handlers of the REST server's GB28181 channel routes: list, catalog update, invitation, release.
#pragma once
#include <optional>
#include <string>

#include "core/json.h"
#include "net/http.h"

namespace zeri::rs::channel {

// Query of the channel list; an empty text filters nothing.
struct ChannelQuery {
    std::optional<std::string> channel_id;  // contained in the channel's own id
    std::optional<std::string> state;       // equal to the channel's status
};

net::Task<net::Response> get_channel_list(net::Request& req);
net::Task<net::Response> update_channel(net::Request& req);
net::Task<net::Response> invite_stream(net::Request& req);
net::Task<net::Response> shutdown_stream(net::Request& req);

}  // namespace zeri::rs::channel

ZERI_JSON_DESCRIBE(zeri::rs::channel::ChannelQuery, channel_id, state);
