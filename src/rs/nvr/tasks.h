// The MP4 conversion tasks of this process (MP4_TASK_LIST) and the threads they run on.
#pragma once
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>

namespace zeri::rs::nvr {

// Inserts the record under `id`, or under `id` + "_" + n when that id is taken; writes the id it
// got into the record's `task_id` and returns it.
std::string insert_task(boost::json::object record, std::string id);
// A copy of the record, or nothing for an unknown id.
std::optional<boost::json::object> find_task(const std::string& id);
// Ends the task: `state` and `complete_time` (now, UTC milliseconds).
void finish_task(const std::string& id, unsigned state);

// One conversion writes one output path at a time: false when another holds it.
bool claim_output(const std::string& path);
void release_output(const std::string& path);

// Runs `job` on the conversion threads, away from the HTTP workers.
void post_conversion(std::function<void()> job);

std::uint64_t now_ms();

}  // namespace zeri::rs::nvr
