#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "cs/vlive/plan_item.h"
#include "logger/log.h"
#include "vlive/upkeep.h"

namespace zeri::cs::vlive {
ZLOG_TARGET("zeri::cs::vlive::add");

net::Task<net::Response> add_vplan(net::Request& req) {
    auto body = body_json(req);
    if (!body) co_return std::move(body.error());
    if (!*body) co_return net::reply_message(400, "the request body is invalid!");
    auto window = check_plan_body(**body, PlanRoute::Add);
    if (!window) co_return std::move(window.error());
    const std::string channel_id = text_value(**body, "channel_id");
    const boost::json::value item = make_plan_item(std::move((*body)->as_object()), PlanRoute::Add, generate_task_id());

    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to add virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            auto* channel = find_channel(doc, channel_id);
            auto* plans = channel ? channel->if_contains("plan") : nullptr;
            if (!plans || !plans->is_array()) return std::unexpected(net::reply_message(500, kSaveFailed));
            if (dt_is_across(plans->get_array(), *window))
                return std::unexpected(net::reply_message(409, "播出计划的时间范围有冲突"));
            plans->get_array().push_back(item);
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"), item] {
                zeri::vlive::add_vplan_to_mem(app, stream, item);
            };
        });
}

}  // namespace zeri::cs::vlive
