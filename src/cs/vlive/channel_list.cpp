/*
 * Replies with the document's `channels` as stored; a document that has no such array gives an
 * empty list, not an error.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> get_channel_list(net::Request&) {
    auto doc = read_vlive(kLogTarget);
    if (!doc) co_return std::move(doc.error());
    const auto* channels = channels_of(*doc);
    co_return net::reply_list(channels ? *channels : boost::json::array());
}

}  // namespace zeri::cs::vlive
