/*
 * Renames a channel in the file and, when its application or stream name changed, moves its
 * in-memory entry to the new key. The clash check runs before the channel is looked up, so an
 * unknown id with names already in use gets the 409, while one with free names gets the success
 * reply.
 */
#include "cs/vlive/channel.h"
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

namespace {

// Other channels only: a channel keeps its own names without clashing with itself.
bool clashes(const boost::json::array& channels, std::string_view id, const boost::json::value& body) {
    for (const auto& channel : channels) {
        // Both kinds of duplicate count and lead to the same refusal text.
        if (!has_id(channel, id) && duplicate_of(channel, body) != Duplicate::None) return true;
    }
    return false;
}

}  // namespace

net::Task<net::Response> edit_channel(net::Request& req) {
    auto body = body_json(req);
    if (!body) co_return std::move(body.error());
    if (!*body) co_return net::reply_message(400, "the request body is invalid!");
    const boost::json::value& names = **body;
    if (auto refused = missing_channel_name(names)) co_return std::move(*refused);
    const std::string id = id_param(req, "channel_id");

    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to save virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            auto* channels = channels_of(doc);
            if (!channels) return std::unexpected(net::reply_message(500, kSaveFailed));
            if (clashes(*channels, id, names))
                return std::unexpected(
                    net::reply_message(409, "edit virtual broadcast channel fail,meet duplicated channel name"));
            auto* channel = find_channel(*channels, id);
            // An id no channel has is written back unchanged, and moves nothing in memory.
            if (!channel) return Upkeep();
            // Taken before the loop below overwrites the names it is made from.
            auto old_key = zeri::vlive::channel_key(text_value(*channel, "app_name"), text_value(*channel, "stream_name"));
            // Only these three keys are copied; the channel keeps its `id`, `enable` and `plan`,
            // and other keys of the body are ignored.
            for (std::string_view key : {"channel_name", "app_name", "stream_name"}) (*channel)[key] = text_value(names, key);
            auto new_key = zeri::vlive::channel_key(text_value(names, "app_name"), text_value(names, "stream_name"));
            // With just `channel_name` changed the keys are equal: the file gets the new name and
            // memory has nothing to move.
            if (old_key == new_key) return Upkeep();
            // `mutable` lets the call move `new_key` out, so this function is good for one run.
            return [old_key = std::move(old_key), new_key = std::move(new_key)]() mutable {
                zeri::vlive::update_vchannel_to_mem(old_key, std::move(new_key));
            };
        });
}

}  // namespace zeri::cs::vlive
