// The virtual live as the configuration and REST servers see it: its plans and channels in
// memory, kept in step with conf/vlive.json as the configuration routes change it, and the channels
// being published. Nothing else of this folder is theirs to include; the registries and their locks
// stay inside.
//
// Lock order: the plan map's lock is held for one map operation and never together with another;
// a channel's list lock is taken after its list left the map, and under it a due plan claims its
// channel in the publishers' list (list -> channel status list); nothing is taken under the latter.
// Each function below is one short step under those locks; none logs anything.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vlive/plan.h"

namespace zeri::vlive {

// conf/vlive.json below the working directory.
std::filesystem::path conf_file();

// "<app_name>/<stream_name>": where a channel's plans are found and what its publisher claims.
std::string channel_key(std::string_view app_name, std::string_view stream_name);

// Sorted by start, ascending; equal starts keep their order.
void sort_by_start(std::vector<VPlan>& plans);

// The keys of the channels a file publisher holds now.
std::vector<std::string> publishing_channels();

// Channel added: a new empty list under its key, replacing any list there.
void add_channel_to_mem(std::string_view app_name, std::string_view stream_name);
// Channel renamed: the list under `old_key`, the same one, now under `new_key`; nothing without one.
void update_vchannel_to_mem(std::string_view old_key, std::string new_key);
// Channel deleted or stopped: its entry gone.
void delete_vchannel_from_mem(std::string_view app_name, std::string_view stream_name);
// Channel started: `plans` (sorted by the caller) under its key, unless it has an entry already.
void add_vplan_list_to_mem(std::string_view app_name, std::string_view stream_name, std::vector<VPlan> plans);
// Plan added: appended to the channel's list, which is sorted again; nothing when the item is no
// plan or the channel has no entry.
void add_vplan_to_mem(std::string_view app_name, std::string_view stream_name, const boost::json::value& item);
// Plan edited: replaces the first plan of `plan_id`, and the list is sorted again (also when none
// had that id); nothing when the item is no plan or the channel has no entry.
void save_vplan_to_mem(std::string_view app_name, std::string_view stream_name, std::string_view plan_id,
                       const boost::json::value& item);
// Plan deleted: every plan of `plan_id` leaves the channel's list.
void delete_vplan_from_mem(std::string_view app_name, std::string_view stream_name, std::string_view plan_id);

// Runs `step` in the background on `ex` after every step queued before it, so memory follows the
// file in the order the file was written. Queue it while the file's lock is held.
void schedule_upkeep(const boost::asio::any_io_executor& ex, std::function<void()> step);

}  // namespace zeri::vlive
