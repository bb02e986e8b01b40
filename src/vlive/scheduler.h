// The virtual live scheduler: every 5 s, a file publisher for each channel with a plan whose
// window holds now and no publisher yet.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "vlive/conf.h"
#include "vlive/status.h"

namespace zeri::vlive {

enum class PublisherKind { Mp4, Ts };

// What a file publisher is started with.
struct Publication {
    PublisherKind kind = PublisherKind::Mp4;
    std::string app_name;
    std::string stream_name;
    std::string plan_id;
    std::string file_dir;
    std::vector<std::string> files;  // Mp4: the first file alone; Ts: every non-empty name, in order
    std::uint64_t end = 0;           // Unix seconds: the plan's end, or its start + 43200
    bool is_loop = false;
    RtmpTarget target;
    // The publisher's hold on its channel in VLIVE_CHANNEL_STATUS_LIST. A publisher that stops
    // sending before it returns may release it; the scheduler releases it when the publisher has
    // returned or failed in any case.
    std::shared_ptr<ChannelClaim> claim;
};

// A file publisher: runs until its plan is over, on the runtime it is spawned on.
using Publisher = std::function<core::Task<void>(Publication)>;

// The MP4 publisher for plans whose first file name ends in ".mp4", the TS publisher for ".ts"
// (without regard to case). A kind without a publisher starts nothing.
struct Publishers {
    Publisher mp4;
    Publisher ts;
};

// One pass at `now` (Unix seconds): for each channel of VLIVE_PLAN_LIST that no publisher holds,
// the first due plan in its list whose directory and files may be read claims the channel and
// gets its publisher, spawned on `ex`. Nothing waits for a publisher.
void tick(std::uint64_t now, const RtmpTarget& target, const Publishers& publishers,
          const boost::asio::any_io_executor& ex);

// A pass at once and then every 5 s on the main runtime, until the process ends.
void start(RtmpTarget target, Publishers publishers);

}  // namespace zeri::vlive
