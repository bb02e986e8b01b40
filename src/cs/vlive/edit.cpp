/*
 * Replaces a plan of a channel. Both ids come from the path, and the new item is built from the
 * body, the plan id and the current time before edit_vlive takes the file's lock. The callback
 * checks for a conflict first and looks for the plan afterwards, so an id the channel lacks can
 * still be refused with 409.
 */
#include <algorithm>
#include <chrono>

#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "cs/vlive/plan_item.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

namespace {

std::uint64_t unix_ms_now() {
    // Counts from the Unix epoch and cuts off fractions: 1.5 seconds after it gives 1500.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

net::Task<net::Response> edit_plan(net::Request& req) {
    auto checked = read_plan_body(req, PlanRoute::Edit);
    if (!checked) co_return std::move(checked.error());
    const std::string channel_id = id_param(req, "channel_id");
    const std::string plan_id = id_param(req, "plan_id");
    const boost::json::value item = make_plan_item(std::move(checked->body), PlanRoute::Edit, plan_id, unix_ms_now());

    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to save virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            boost::json::object* channel = nullptr;
            auto* plans = channel_plans(doc, channel_id, channel);
            if (!plans) return std::unexpected(net::reply_message(500, kSaveFailed));
            if (dt_is_across(*plans, checked->window, plan_id))
                return std::unexpected(net::reply_message(409, kPlanConflict));
            // The first plan of that id is replaced where it stands; an id the channel lacks adds
            // nothing, and the file is written back as it was.
            auto it = std::find_if(plans->begin(), plans->end(), [&](const auto& p) { return has_id(p, plan_id); });
            // Copies the item, which the function below needs as well.
            if (it != plans->end()) *it = item;
            // Returned whether or not a plan was replaced, so memory is told of the item in both
            // cases; the captures are copies that outlive the document.
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"), plan_id,
                    item] { zeri::vlive::save_vplan_to_mem(app, stream, plan_id, item); };
        });
}

}  // namespace zeri::cs::vlive
