#include <set>

#include "logger/log.h"
#include "rs/vlive/handlers.h"
#include "rs/vlive/relay.h"
#include "vlive/plans.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::vlive {

// The stored channels, each with whether one of its plans is being published right now.
net::Task<net::Response> get_channel_list(net::Request& req) {
    auto answer = co_await ask_vplan(req, "v1/cs/vplan/channel/list", kLogTarget);
    if (!answer) co_return std::move(answer.error());
    // One look at the publishers for the whole reply: the states are of one instant.
    const auto keys = ::zeri::vlive::publishing_channels();
    const std::set<std::string, std::less<>> live(keys.begin(), keys.end());
    co_return channel_list_reply(*answer, [&](std::string_view key) { return live.contains(key); });
}

net::Response channel_list_reply(const Answer& answer, const std::function<bool(std::string_view)>& live) {
    constexpr std::string_view kShortFailure = "get virtual broadcast channel list failed";
    // no status is kept: a 404 is a failure like any other
    auto body = answer_json(answer, "get virtual broadcast channel list failed,internal error", kShortFailure);
    if (!body) return std::move(body.error());
    auto* obj = body->if_object();
    auto* list = obj ? obj->if_contains("list") : nullptr;
    if (!list || !list->is_array()) return net::reply_message(500, kShortFailure);
    auto& channels = list->get_array();
    mark_online(channels, live);
    return net::reply_list(channels);
}

}  // namespace zeri::rs::vlive
