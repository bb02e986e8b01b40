#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "logger/log.h"
#include "vlive/upkeep.h"

namespace zeri::cs::vlive {
ZLOG_TARGET("zeri::cs::vlive::delete");

net::Task<net::Response> delete_plan(net::Request& req) {
    const std::string channel_id = id_param(req, "channel_id");
    const std::string plan_id = id_param(req, "plan_id");
    co_return co_await edit_vlive(
        {kLogTarget, "delete virtual broadcast plan fail,internal error", "success to delete virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            auto* channel = find_channel(doc, channel_id);
            auto* plans = channel ? channel->if_contains("plan") : nullptr;
            if (!plans || !plans->is_array()) return std::unexpected(net::reply_message(500, "internal error"));
            auto& list = plans->get_array();
            for (auto it = list.begin(); it != list.end();) it = has_id(*it, plan_id) ? list.erase(it) : it + 1;
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"), plan_id] {
                zeri::vlive::delete_vplan_from_mem(app, stream, plan_id);
            };
        });
}

}  // namespace zeri::cs::vlive
