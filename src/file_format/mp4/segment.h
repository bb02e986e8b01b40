// An MP4 file cut into HLS segments at sync samples, and the process-wide cache of the cuts.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_format/cache.h"
#include "file_format/mp4/avdata.h"
#include "file_format/mp4/moov.h"
#include "file_format/packet.h"

namespace zeri::file_format::mp4 {

// Segment N of a file is entry N of its list.
struct Segment {
    float duration = 0;                   // seconds
    std::uint32_t first_video_sample = 0;  // from 0, always a sync sample
    std::uint32_t last_video_sample = 0;   // inclusive
    std::uint32_t first_audio_sample = 0;
    // Inclusive; below `first_audio_sample` (0 and -1) when the segment has no audio. Both 0 for a
    // file without an audio track.
    std::int32_t last_audio_sample = 0;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// Cuts at sync samples into segments of about `segment_duration_ms` (whole seconds count). A
// segment ends before the last sync sample at or before its target point; when its group of
// pictures runs past that point, at the next sync sample, so every sample from the first sync
// sample on is in exactly one segment. Audio samples go to the segment in whose decode time span
// they start (the first segment also takes those before it, the last those after it). A segment
// lasts from its first picture's decode time to the next cut's, the last one to its last picture's
// end, and on to the end of its sound when sound begins after its pictures are shown. No sync
// samples: no segments.
std::vector<Segment> read_segments(const Mp4Meta& meta, std::uint32_t segment_duration_ms);

// A segment is remuxed whole in memory: it costs the TS the writer makes of it, counted from the
// tables as the writer lays it out (ts::writer::segment_size_at_most). Pictures come to little more
// than their bytes, and so does sound, whose frames of a picture's interval share their PES; each
// of many tiny pictures takes a TS packet of its own, many times its bytes.
inline constexpr std::uint64_t kCostPerByte = 4;
inline constexpr std::uint64_t kCostAllowance = 16ull << 20;
// Beyond any bytes: what a segment held in memory may come to, as for segments of TS files.
inline constexpr std::uint64_t kMaxSegmentCost = 512ull << 20;
// Beside its TS, a segment being made holds a record of each of its samples: the entry of its list
// and the copy its offset is filled in, the sample read with its block of bytes, its packet. Sound
// frames share their PES, not their records: many tiny ones may come to no more than
// kCostPerByte times their bytes and kRecordAllowance, which holds hours of silence.
inline constexpr std::uint64_t kSampleRecordCost = 2 * sizeof(StszUnit) + sizeof(Sample) + 32 + sizeof(MediaPacket);
inline constexpr std::uint64_t kRecordAllowance = 64ull << 20;

// The first segment that costs more than kCostPerByte times its samples' bytes and kCostAllowance,
// whose records come to more than that and kRecordAllowance, or that costs more than
// kMaxSegmentCost, as the reason to refuse the file. Linear in the samples.
std::expected<void, std::string> check_segment_costs(const Mp4Meta& meta, const std::vector<Segment>& segments);

// A file's segments with the record they were cut from.
struct CachedSegments {
    std::shared_ptr<const Mp4Meta> meta;  // null when none was cached for the path at the time
    std::vector<Segment> segments;
};

// Lists by file path and identity (the key of MP4_META_LIST); never shares entries with the list
// of TS files. An entry's bytes count the record it holds, also when MP4_META_LIST holds the same.
using Mp4SegmentList = SnapshotCache<CachedSegments>;

Mp4SegmentList& SEGMENT_LIST();

// Stores the list under the path, paired with the record MP4_META_LIST holds for it now (store the
// record first), so that a segment request never mixes a list with a record of another parse.
void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments);
void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments,
                           std::shared_ptr<const Mp4Meta> meta);

// The samples of one segment: copies of their `stsz` entries (offsets not filled yet) and the
// record that the numbers index.
struct SampleList {
    std::shared_ptr<const Mp4Meta> meta;
    std::vector<StszUnit> video;
    std::optional<std::vector<StszUnit>> audio;  // absent when the file has no audio track
};

// From the list cut from the file as `file` describes it now. Fails with "can not find segments in
// cache", "the segment sequence number of the request is invalid" or "can not find mp4 meta info
// in cache".
std::expected<SampleList, std::string> get_sample_list(const std::string& path, const FileIdentity& file,
                                                       std::uint16_t segment);

}  // namespace zeri::file_format::mp4
