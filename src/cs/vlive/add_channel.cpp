/*
 * Adds a channel to the document and then to memory. The body is checked and completed before
 * edit_vlive takes the file's lock, while the search for duplicates runs under it, against the
 * channels just read.
 */
#include "cs/vlive/channel.h"
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

namespace {

std::optional<net::Response> duplicate(const boost::json::array& channels, const boost::json::value& added) {
    // The first stored channel that clashes decides the text, so file order matters when the body
    // clashes with several.
    for (const auto& channel : channels) {
        switch (duplicate_of(channel, added)) {
            case Duplicate::ChannelName:
                return net::reply_message(409, "add virtual broadcast channel fail,meet duplicated channel name");
            case Duplicate::AppAndStream:
                return net::reply_message(409,
                                          "add virtual broadcast channel fail,meet duplicated app name and stream name");
            case Duplicate::None:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

net::Task<net::Response> add_channel(net::Request& req) {
    auto body = body_json(req);
    if (!body) co_return std::move(body.error());
    if (!*body) co_return net::reply_message(400, "the request body is invalid!");
    boost::json::value& channel = **body;
    // Also refuses a body that is no object, since text_value gives "" for it; `as_object` below
    // would throw on one.
    if (auto refused = missing_channel_name(channel)) co_return std::move(*refused);

    // The body is stored as it came, with these three set: in place when it had them.
    auto& obj = channel.as_object();
    obj["id"] = generate_task_id();
    obj["enable"] = true;
    // The key has to exist as an array: channel_plans gives nullptr without it, and adding a plan
    // to this channel would end in a 500. Plans sent in the body are dropped.
    obj["plan"] = boost::json::array();

    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to add virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            auto* channels = channels_of(doc);
            if (!channels) return std::unexpected(net::reply_message(500, kSaveFailed));
            if (auto refused = duplicate(*channels, channel)) return std::unexpected(std::move(*refused));
            channels->push_back(channel);
            return [app = text_value(channel, "app_name"), stream = text_value(channel, "stream_name")] {
                zeri::vlive::add_channel_to_mem(app, stream);
            };
        });
}

}  // namespace zeri::cs::vlive
