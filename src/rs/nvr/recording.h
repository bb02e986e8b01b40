// The recording tree the engine writes below each application's record root:
//   {root}/{app}/{stream}/YYYYMMDD?HHMMSS?mmm/YYYYMMDD?HHMM/HHMMSS_mmm_HHMMSS_mmm....ext
// Every date and time in the names is local wall-clock time.
#pragma once
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeri::rs::nvr {

// Epoch milliseconds of a publish directory name, or nothing when the name is not one.
std::optional<std::int64_t> get_date_time_from_publish_time(std::string_view name);
// The same for a record-start directory name (seconds and milliseconds 0).
std::optional<std::int64_t> get_date_time_from_record_start_time(std::string_view name);

// The segment files of one stream directory that overlap [start_time, end_time], full paths in
// byte order. `extension` without its dot; empty accepts every file.
std::vector<std::string> get_file_list(const std::string& dir, std::string_view extension, std::int64_t start_time,
                                       std::int64_t end_time);

// Start and end of a segment name in milliseconds since local midnight, read from its
// "_"-separated fields; the last field is read by its leading digits ("000.ts").
std::optional<std::pair<std::uint32_t, std::uint32_t>> get_start_and_end_time(std::string_view file_name);

// One retention pass over these applications at `now_ms`.
void prune_recordings(const std::vector<std::pair<std::string, boost::json::object>>& apps, std::int64_t now_ms);

// The retention task: first pass at the next local midnight, then every 24 hours.
void remove_history();

}  // namespace zeri::rs::nvr
