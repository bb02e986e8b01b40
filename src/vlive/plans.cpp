/*
 * Carries configuration changes into the in-memory plan lists. Channel changes add, rename or
 * remove whole map entries, while plan changes go through edit_list, which looks up one channel's
 * list and alters it under that list's own lock. The functions run at once on the caller's thread;
 * order between them comes from queuing them through schedule_upkeep.
 */
#include "vlive/plans.h"

#include <algorithm>
#include <mutex>

#include "common/app_conf.h"
#include "vlive/registry.h"

namespace zeri::vlive {

namespace {

// Takes the list out of the map first and locks it after, so no map operation waits for a list.
template <class Fn>
void edit_list(std::string_view app_name, std::string_view stream_name, Fn&& fn) {
    auto list = VLIVE_PLAN_LIST().find(channel_key(app_name, stream_name));
    if (!list) return;
    list->edit(std::forward<Fn>(fn));
}

// The queue of the registry tasks, under a name no application can have.
constexpr std::string_view kUpkeepQueue = "conf/vlive.json";

}  // namespace

void add_channel_to_mem(std::string_view app_name, std::string_view stream_name) {
    VLIVE_PLAN_LIST().insert(channel_key(app_name, stream_name), {});
}

void update_vchannel_to_mem(std::string_view old_key, std::string new_key) {
    VLIVE_PLAN_LIST().rename(old_key, std::move(new_key));
}

void delete_vchannel_from_mem(std::string_view app_name, std::string_view stream_name) {
    VLIVE_PLAN_LIST().remove(channel_key(app_name, stream_name));
}

void add_vplan_list_to_mem(std::string_view app_name, std::string_view stream_name, std::vector<VPlan> plans) {
    VLIVE_PLAN_LIST().insert_if_absent(channel_key(app_name, stream_name), std::move(plans));
}

void add_vplan_to_mem(std::string_view app_name, std::string_view stream_name, const boost::json::value& item) {
    // Parsed before the lookup, so a refused item touches neither map nor list.
    auto plan = to_vplan(item);
    if (!plan) return;
    edit_list(app_name, stream_name, [&](std::vector<VPlan>& plans) {
        plans.push_back(std::move(*plan));
        sort_by_start(plans);
    });
}

void save_vplan_to_mem(std::string_view app_name, std::string_view stream_name, std::string_view plan_id,
                       const boost::json::value& item) {
    auto plan = to_vplan(item);
    if (!plan) return;
    edit_list(app_name, stream_name, [&](std::vector<VPlan>& plans) {
        auto it = std::find_if(plans.begin(), plans.end(), [&](const VPlan& p) { return p.id == plan_id; });
        // The whole plan is replaced, its id included: if the item carries another id than
        // `plan_id`, later edits must use the new one.
        if (it != plans.end()) *it = std::move(*plan);
        // An edit can move the start: with starts 100, 200, 300, changing the first to 250 must
        // give 200, 250, 300.
        sort_by_start(plans);
    });
}

void delete_vplan_from_mem(std::string_view app_name, std::string_view stream_name, std::string_view plan_id) {
    edit_list(app_name, stream_name,
              [&](std::vector<VPlan>& plans) { std::erase_if(plans, [&](const VPlan& p) { return p.id == plan_id; }); });
}

void schedule_upkeep(const boost::asio::any_io_executor& ex, std::function<void()> step) {
    // One queue name serves all channels, so a rename queued after an add finds the added list.
    common::schedule_registry_task(ex, std::string(kUpkeepQueue), std::move(step));
}

}  // namespace zeri::vlive
