// The MP4 file publisher: one plan's MP4 file (H.264, optional AAC) played into the engine as a
// live RTMP stream, paced by the samples' decode times, looped when the plan says so.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "file_format/mp4/moov.h"
#include "rtmp/mp4_file_client.h"
#include "vlive/scheduler.h"

namespace zeri::vlive {

// Everything the send loop needs from the file, checked: a video track with a usable SPS, every
// sample inside the file, and no group of pictures of many more samples than its bytes would
// give (mp4::check_group_costs). The text says what is wrong.
struct Mp4Plan {
    std::vector<rtmp::MediaSample> samples;  // sending order
    std::uint32_t pass_ms = 0;               // one pass's length: where the next pass begins
};
std::expected<Mp4Plan, std::string> plan_mp4_samples(const file_format::mp4::Mp4Meta& meta, std::uint64_t file_size);

// Runs until the plan is over, its media sent (then it keeps the channel until the plan's end),
// or the engine's connection fails.
core::Task<void> publish_mp4(Publication pub);

}  // namespace zeri::vlive
