// What the MP4 and TS file publishers share around their media: the connection to the engine
// (retried until the plan is over), the command task and its start signal, the checks that end a
// push (end instant, plan removed or edited), pacing against the clock, and the wait for the plan's
// end once the media is out.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "rtmp/command_task.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"
#include "rtmp/shared_connection.h"
#include "vlive/mp4_publisher.h"
#include "vlive/scheduler.h"

namespace zeri::vlive {

std::uint64_t unix_seconds();
std::uint64_t unix_millis();

// How long to sleep for a frame due `lead_ms` from now: nothing when it is due within 20 ms (or
// late), otherwise wake 10 ms before it is due.
std::int64_t pacing_sleep_ms(std::int64_t lead_ms);
// The longest single sleep: a far timestamp is waited for in slices, with the stop checks between.
inline constexpr std::int64_t kLongestSleepMs = 1000;

enum class PlanState { Live, Gone, Changed };
// The plan of a push as VLIVE_PLAN_LIST has it now: Gone when its channel or id is missing,
// Changed when its `update` is at or after `started_ms` (Unix ms).
PlanState plan_state(std::string_view key, std::string_view plan_id, std::uint64_t started_ms);

// Why a push stops.
enum class Stop {
    EndReached,   // the plan's end instant
    PlanGone,     // removed from its channel
    PlanChanged,  // edited since the push began
    MediaDone,    // every file sent, no loop
    WriteFailed,  // the engine's connection failed
    FileFailed,   // a file read failed or went out of its bounds
};

// One push on the engine: the connection after "START_PUSH", the clock it is paced by, and the
// stop checks with the publisher's log lines.
class Push {
public:
    // Connects (each attempt within connect_timeout, reconnect_interval between attempts, until
    // the plan is over), writes C0+C1, runs the command task with `metadata` and waits for its
    // "START_PUSH". Nothing when the plan ended first or the engine did not take the publish.
    static core::Task<std::unique_ptr<Push>> open(rtmp::PublisherProfile profile, std::string_view end_text,
                                                  const Publication& pub, std::vector<rtmp::MetaItem> metadata);

    Push(rtmp::PublisherProfile profile, std::string_view end_text, const Publication& pub,
         std::shared_ptr<rtmp::SharedConnection> conn);

    // Writes one message whole; false (logged) when the connection failed.
    core::Task<bool> send(rtmp::Buffer message);
    // The stop due now, logged; nothing while the push goes on.
    std::optional<Stop> check();
    // Starts the clock: media timestamp t (ms) is due t ms after this.
    void start_clock();
    // Waits until media timestamp `timestamp_ms` is due (see pacing_sleep_ms); a stop that comes
    // meanwhile ends the wait. The first call starts the clock when start_clock() has not.
    core::Task<std::optional<Stop>> pace(std::uint64_t timestamp_ms);
    // How far behind the clock the last paced timestamp went out, ms (0 when early), and the most,
    // with how far behind the push was when it ended.
    std::int64_t lag_ms() const { return lag_ms_; }
    std::int64_t max_lag_ms() const { return max_lag_ms_; }
    // Ends the publish: our side of the connection shuts down and it closes. Logs how far the
    // media got against the clock.
    core::Task<void> close();
    // After the media is out: keeps the channel until the plan's end instant, its removal or edit.
    core::Task<void> hold_channel();

    const rtmp::PublisherProfile& profile() const { return profile_; }
    std::uint64_t started_ms() const { return started_ms_; }

private:
    // Since the clock started, ms.
    std::int64_t elapsed_ms() const;
    // How far behind the clock the push went out now (0 when early); the most is kept.
    void note_lag(std::int64_t late_ms);

    rtmp::PublisherProfile profile_;
    std::string_view end_text_;
    std::string key_;
    std::string plan_id_;
    std::uint64_t end_;
    std::shared_ptr<rtmp::SharedConnection> conn_;
    std::uint64_t started_ms_;  // Unix ms when the push began: later edits of the plan stop it
    std::chrono::steady_clock::time_point clock_start_{};
    std::int64_t lag_ms_ = 0;
    std::int64_t max_lag_ms_ = 0;
    std::uint64_t last_paced_ms_ = 0;
};

// Logs why `stop` ended the push (the end texts are logged by check()).
void log_stop(const rtmp::PublisherProfile& profile, Stop stop);

// What the scheduler starts for MP4 and TS plans, on the one thread the file publishers pace on;
// an MP4 plan's file is started by `start`.
Publishers file_publishers(Mp4Starter start = start_mp4);

}  // namespace zeri::vlive
