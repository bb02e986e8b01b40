#include "cs/vlive/document.h"
#include "cs/vlive/handlers.h"
#include "core/json.h"
#include "logger/log.h"
#include "vlive/plans.h"

namespace zeri::cs::vlive {
ZLOG_FILE_TARGET()

namespace {

std::vector<zeri::vlive::VPlan> plans_of(const boost::json::object& channel) {
    std::vector<zeri::vlive::VPlan> plans;
    if (const auto* items = channel.if_contains("plan"); items && items->is_array()) {
        for (const auto& item : items->get_array())
            if (auto plan = zeri::vlive::to_vplan(item)) plans.push_back(std::move(*plan));
    }
    zeri::vlive::sort_by_start(plans);
    return plans;
}

}  // namespace

net::Task<net::Response> start_channel(net::Request& req) {
    const std::string id = id_param(req, "channel_id");
    co_return co_await edit_vlive(
        {kLogTarget, kSaveFailed, "success to save virtual broadcast plan!"},
        [&](boost::json::value& doc) -> EditOutcome {
            // A document without channels is written back as it is: never with "channels": null.
            auto* channel = find_channel(doc, id);
            if (!channel) return Upkeep();
            // No `enable` is an enabled channel; its removal moves the last key into its place.
            json::remove_key(*channel, "enable");
            return [app = text_value(*channel, "app_name"), stream = text_value(*channel, "stream_name"),
                    plans = plans_of(*channel)] { zeri::vlive::add_vplan_list_to_mem(app, stream, plans); };
        });
}

}  // namespace zeri::cs::vlive
