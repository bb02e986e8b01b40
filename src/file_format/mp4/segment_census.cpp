#include "file_format/mp4/segment_census.h"

#include <fmt/format.h>

#include "file_format/mp4/segment.h"

namespace zeri::file_format::mp4 {

// Without a sync sample there is no segment, and nothing to refuse. Otherwise every sample from
// the first sync sample on, and every sound sample, is in exactly one of at most `sync_entries`
// segments, and their sizes add up to at most the census's bytes. Were no segment over its record
// bound (samples × kSampleRecordCost ≤ kCostPerByte × its bytes + kRecordAllowance), the sum over
// the segments would give records ≤ kCostPerByte × bytes + segments × kRecordAllowance; when the
// records come to more, some segment is over it, and check_segment_costs refuses the file.
std::expected<void, std::string> check_segment_records(const TableCensus& census) {
    const TrackCensus& video = census.video;
    if (video.first_sync == 0) return {};
    using Wide = unsigned __int128;
    const std::uint64_t samples = video.samples - (video.first_sync - 1) + (census.audio ? census.audio->samples : 0);
    const Wide records = Wide{samples} * kSampleRecordCost;
    const Wide allowance = Wide{video.sync_entries} * kRecordAllowance;
    // An ordinary file passes on its allowances alone: its sizes need no walk.
    if (records <= allowance) return {};
    const Wide bytes = Wide{video.bytes()} + (census.audio ? census.audio->bytes() : 0);
    if (records <= kCostPerByte * bytes + allowance) return {};
    return std::unexpected(fmt::format(
        "the segments would hold {} samples, whose records of {} bytes come to more than {} times their {} bytes "
        "and {} MiB for each of at most {} segment{}",
        samples, records, kCostPerByte, bytes,
        kRecordAllowance >> 20, video.sync_entries, video.sync_entries == 1 ? "" : "s"));
}

}  // namespace zeri::file_format::mp4
