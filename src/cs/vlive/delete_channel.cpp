/*
 * Deletes a channel by id from the file and queues the removal of its in-memory entry, which is
 * found by application and stream name, not by id. The names are therefore saved while the channel
 * is still in the document.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> delete_channel(net::Request& req) {
    const std::string id = id_param(req, "channel_id");
    co_return co_await edit_vlive(
        {kLogTarget, "delete virtual broadcast channel fail,internal error",
         "success to delete virtual broadcast channel!"},
        [&](boost::json::value& doc) -> EditOutcome {
            auto* channels = channels_of(doc);
            if (!channels) return std::unexpected(net::reply_message(500, "internal error"));
            // Every channel of that id goes (only a hand-edited file has two); the last one's
            // names are the entry to drop.
            std::optional<std::pair<std::string, std::string>> removed;
            for (auto it = channels->begin(); it != channels->end();) {
                if (!has_id(*it, id)) {
                    ++it;
                    continue;
                }
                // Has to come before the erase, which destroys the element the names are read
                // from; a later match replaces the earlier names.
                removed.emplace(text_value(*it, "app_name"), text_value(*it, "stream_name"));
                it = channels->erase(it);
            }
            // An unknown id is no error: the file is rewritten with the same channels and nothing
            // is queued.
            if (!removed) return Upkeep();
            return [names = std::move(*removed)] { zeri::vlive::delete_vchannel_from_mem(names.first, names.second); };
        });
}

}  // namespace zeri::cs::vlive
