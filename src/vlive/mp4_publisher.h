// The MP4 file publisher: one plan's MP4 file (H.264, optional AAC) played into the engine as a
// live RTMP stream, paced by the samples' decode times, looped when the plan says so.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "file_format/file.h"
#include "file_format/mp4/moov.h"
#include "rtmp/mp4_file_client.h"
#include "vlive/scheduler.h"

namespace zeri::vlive {

// While a channel plays, it keeps the file's record and a plan entry for every sample; the plan is
// made straight from the record, in one list sized once, so this is its peak too. A sample costs
// its plan entry, its table entry, its decode time, its composition offset and its sync sample
// entry at most; a chunk its offset's entry, a run of chunks or of one duration its entry (ffmpeg
// gives each picture a chunk and the sound since the last picture another, most of those a run of
// their own). While the record is made, the moov is held instead of the plan, and a few bytes a
// sample of passing tables: charged besides, the moov's bytes make the charge bound that peak too.
inline constexpr std::uint64_t kPlanEntryCost = sizeof(rtmp::MediaSample) + sizeof(file_format::mp4::StszUnit) +
                                                sizeof(std::uint64_t) + sizeof(std::int32_t) + sizeof(std::uint32_t);
inline constexpr std::uint64_t kPlanChunkCost = sizeof(file_format::mp4::StcoUnit);
inline constexpr std::uint64_t kPlanRunCost =
    std::max(sizeof(file_format::mp4::StscUnit), sizeof(file_format::mp4::SttsUnit));
inline constexpr std::uint64_t kPlanCostPerByte = 4;
inline constexpr std::uint64_t kPlanCostAllowance = 64ull << 20;
// Beyond any bytes: what one channel's plan may come to.
inline constexpr std::uint64_t kMaxPlanCost = 1ull << 30;

// What a plan's making holds, counted: the samples planned, the entries of their tracks' chunk
// offsets and runs, and the bytes of the moov read (0 once it is gone).
struct PlanCounts {
    std::uint64_t samples = 0;
    std::uint64_t chunks = 0;
    std::uint64_t runs = 0;
    std::uint64_t moov_bytes = 0;
};
// Of the census, before the tables are read: the tracks the plan keeps (its video and the sound
// that a decoder can be set up for), and the moov. Of a record, once it is read: the tracks it has.
PlanCounts plan_counts(const file_format::mp4::TableCensus& census);
PlanCounts plan_counts(const file_format::mp4::Mp4Meta& meta);
// Each sample, chunk and run at its cost, and the moov's bytes.
std::uint64_t plan_charge(const PlanCounts& counts);

// Whether a plan of a file of `file_size` bytes may be made: its charge comes to no more than
// kPlanCostPerByte times the file's bytes and kPlanCostAllowance, nor to more than kMaxPlanCost.
// The text says which bound it goes past.
std::expected<void, std::string> check_plan_cost(const PlanCounts& counts, std::uint64_t file_size);
// The same check on a file's census, before its tables are read.
std::expected<void, std::string> check_plan_census(const file_format::mp4::TableCensus& census);

// Everything the send loop needs from the file, checked: a video track with a usable SPS, a plan
// within its bounds (check_plan_cost of the record), every sample inside the file. The text says
// what is wrong.
struct Mp4Plan {
    std::vector<rtmp::MediaSample> samples;  // sending order
    std::uint32_t pass_ms = 0;               // one pass's length: where the next pass begins
};
std::expected<Mp4Plan, std::string> plan_mp4_samples(const file_format::mp4::Mp4Meta& meta, std::uint64_t file_size);

// What a channel's start makes of its file: the file, open, its record and its plan.
struct Mp4Start {
    file_format::MediaFile file;
    file_format::mp4::Mp4Meta meta;
    Mp4Plan plan;
};
// Opens the file at `path`, reads its record and plans its samples: blocking, and seconds of work
// for a file of many hours. Nothing, logged, when the file is missing, unreadable or refused.
std::shared_ptr<const Mp4Start> start_mp4(const std::string& path);
// What a publisher starts its file with: start_mp4, or a stand-in around it. The publisher lets
// go of what it returns on a blocking pool.
using Mp4Starter = std::function<std::shared_ptr<const Mp4Start>(const std::string& path)>;

// Runs until the plan is over, its media sent (then it keeps the channel until the plan's end),
// or the engine's connection fails. The start runs on a blocking pool and what it made is let go
// there, so that neither holds up the thread the publisher paces on.
core::Task<void> publish_mp4(Publication pub, Mp4Starter start = start_mp4);

}  // namespace zeri::vlive
