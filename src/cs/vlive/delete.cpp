/*
 * Deletes a plan from its channel in the file, then queues the same removal in memory. An unknown
 * channel is a 500, but an unknown plan id still rewrites the file and queues the removal.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> delete_plan(net::Request& req) {
    const std::string channel_id = id_param(req, "channel_id");
    const std::string plan_id = id_param(req, "plan_id");
    co_return co_await edit_vlive(
        {kLogTarget, "delete virtual broadcast plan fail,internal error", "success to delete virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            boost::json::object* channel = nullptr;
            auto* plans = channel_plans(doc, channel_id, channel);
            if (!plans) return std::unexpected(net::reply_message(500, "internal error"));
            // `erase` returns the element after the gap, so the iterator steps on only when
            // nothing was removed.
            for (auto it = plans->begin(); it != plans->end();) it = has_id(*it, plan_id) ? plans->erase(it) : it + 1;
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"), plan_id] {
                zeri::vlive::delete_vplan_from_mem(app, stream, plan_id);
            };
        });
}

}  // namespace zeri::cs::vlive
