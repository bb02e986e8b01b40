// Daily rotation of the system's logs and retention of the dated copies, engine logs and event days.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zeri::startup {

// Starts the daily task on the main runtime: first run at the next local midnight, then every
// 86,400 s on the monotonic clock. Returns at once.
void rolling_log_file();

// One run as the task makes it: dated copies of the live access and error files (named after the
// local date of now - 1 day), then the three sweeps against `now`. Paths are below `workdir`.
void rolling_run_once(std::chrono::system_clock::time_point now, const std::filesystem::path& workdir = ".");

// Date readers; the results are milliseconds since the Unix epoch of a local date-time.
// "YYYY?MM?DD..." -> 23:59:59.999 of that day.
std::optional<std::int64_t> get_date_time_from_log_file_name(std::string_view text);
// "YYYYMMDD..." -> 23:59:59.999 of that day.
std::optional<std::int64_t> get_date_time_from_yyyymmdd(std::string_view text);
// "YYYYMMDD?HHMMSS?mmm..." -> that instant.
std::optional<std::int64_t> get_date_time_from_tlv_file_name(std::string_view text);

}  // namespace zeri::startup
