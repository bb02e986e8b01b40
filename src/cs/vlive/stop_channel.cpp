/*
 * Stops a channel by storing `enable` as false and returning, as the edit's upkeep, the call that
 * deletes the channel from memory.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> stop_channel(net::Request& req) {
    const std::string id = id_param(req, "channel_id");
    co_return co_await edit_vlive(
        {kLogTarget, "stop virtual broadcast channel fail,internal error", "success to stop virtual broadcast channel!"},
        [&](boost::json::value& doc) -> EditOutcome {
            // A document without channels is written back as it is: never with "channels": null.
            auto* channel = find_channel(doc, id);
            // An unknown id is not refused; it only leaves nothing to delete from memory.
            if (!channel) return Upkeep();
            (*channel)["enable"] = false;
            // Captures the two names rather than `channel`, which points into the document being
            // edited.
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name")] {
                zeri::vlive::delete_vchannel_from_mem(app, stream);
            };
        });
}

}  // namespace zeri::cs::vlive
