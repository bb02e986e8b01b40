// Pruning of the engine's timestamped snapshot pictures.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zeri::engine {

using SnapshotClock = std::function<std::chrono::system_clock::time_point()>;

// Starts the task on the main runtime: a run at once, then every 60 s. Returns at once.
void snapshot_rolling_file();

// One run over the applications of APP_CONF_LIST with the "Timestamp" strategy.
void snapshot_run_once(const SnapshotClock& now = std::chrono::system_clock::now);

// Prunes every stream folder of `app_folder`: snapshots older than `limit_secs` go, the newest
// stays and is copied to "snapshot.<ext>". Never fails; what it cannot do it logs or skips.
void snapshot_timestamp(const std::string& app_folder, std::string_view separator, std::uint64_t limit_secs,
                        const SnapshotClock& now = std::chrono::system_clock::now);

}  // namespace zeri::engine
