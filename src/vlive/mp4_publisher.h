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

// While a channel plays, it keeps the file's record and a plan entry for every sample; the plan is
// made straight from the record, in one list sized once, so this is its peak too. A sample costs
// its plan entry, its table entry, its decode time, its composition offset and its sync sample
// entry at most; the runs and chunks of the tables come to a few bytes of a group of samples.
inline constexpr std::uint64_t kPlanEntryCost = sizeof(rtmp::MediaSample) + sizeof(file_format::mp4::StszUnit) +
                                                sizeof(std::uint64_t) + sizeof(std::int32_t) + sizeof(std::uint32_t);
inline constexpr std::uint64_t kPlanCostPerByte = 4;
inline constexpr std::uint64_t kPlanCostAllowance = 64ull << 20;
// Beyond any bytes: what one channel's plan may come to.
inline constexpr std::uint64_t kMaxPlanCost = 1ull << 30;

// Whether a plan of `samples` samples of a file of `file_size` bytes may be made: its entries
// (kPlanEntryCost each) come to no more than kPlanCostPerByte times the file's bytes and
// kPlanCostAllowance, nor to more than kMaxPlanCost. The text says which bound it goes past.
std::expected<void, std::string> check_plan_cost(std::uint64_t samples, std::uint64_t file_size);
// The same check on a file's census, before its tables are read: the samples of its video and of
// the sound the plan keeps (AAC that a decoder can be set up for), as plan_mp4_samples counts them.
std::expected<void, std::string> check_plan_census(const file_format::mp4::TableCensus& census);

// Everything the send loop needs from the file, checked: a video track with a usable SPS, a plan
// within its bounds (check_plan_cost), every sample inside the file. The text says what is wrong.
struct Mp4Plan {
    std::vector<rtmp::MediaSample> samples;  // sending order
    std::uint32_t pass_ms = 0;               // one pass's length: where the next pass begins
};
std::expected<Mp4Plan, std::string> plan_mp4_samples(const file_format::mp4::Mp4Meta& meta, std::uint64_t file_size);

// Runs until the plan is over, its media sent (then it keeps the channel until the plan's end),
// or the engine's connection fails.
core::Task<void> publish_mp4(Publication pub);

}  // namespace zeri::vlive
