/*
 * Adds a plan to a channel. The body is checked and the item completed with a new id before
 * edit_vlive takes the file's lock; the callback then finds the channel's plans, refuses a
 * conflict with 409 and appends.
 */
#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "cs/vlive/plan_item.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

net::Task<net::Response> add_vplan(net::Request& req) {
    auto checked = read_plan_body(req, PlanRoute::Add);
    if (!checked) co_return std::move(checked.error());
    // Must stay ahead of the next line, which moves the body away.
    const std::string channel_id = text_value(checked->body, "channel_id");
    const boost::json::value item = make_plan_item(std::move(checked->body), PlanRoute::Add, generate_task_id());

    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to add virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            boost::json::object* channel = nullptr;
            auto* plans = channel_plans(doc, channel_id, channel);
            if (!plans) return std::unexpected(net::reply_message(500, kSaveFailed));
            if (dt_is_across(*plans, checked->window)) return std::unexpected(net::reply_message(409, kPlanConflict));
            plans->push_back(item);
            // Captures copies, because this runs from a queue and `doc` may be gone by then.
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"), item] {
                zeri::vlive::add_vplan_to_mem(app, stream, item);
            };
        });
}

}  // namespace zeri::cs::vlive
