// TS files served over HLS as they are: segments are runs of whole packets of the file, cut where
// a video PES begins, each lasting about the target duration.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "file_format/cache.h"
#include "file_format/file.h"
#include "file_format/ts/packet.h"

namespace zeri::file_format::ts {

struct Segment {
    float duration = 0;  // seconds, as the playlist writes it
    std::uint32_t first_packet = 0;
    std::uint32_t last_packet = 0;  // inclusive

    bool operator==(const Segment&) const = default;
};

// Packets of a file looked through for a sign of media: the PSI reader's depth by default.
inline constexpr std::uint32_t kDefaultDetectPackets = 20000;

// Cuts the file from its first video start packet (both from parse_psi) into segments of at most
// `segment_duration` ms, but the last. The cutter jumps ahead `skip_packet_pace` packets at first,
// then by what the previous segment took, and walks packet by packet only near a cut. A PTS jump
// larger than the target is cut at. A damaged or short packet ends the search: the segments found
// so far stay and the rest of the file becomes the last one, unless no video start packet follows
// a damaged one within `max_count_detect_packet` packets: then the rest is no media, and the last
// segment ends before the damage. The last segment's duration comes from a video start packet
// found within as many packets of its end. Fails only when the size cannot be read.
std::expected<std::vector<Segment>, std::string> read_segments(
    const MediaFile& file, std::uint16_t video_pid, std::uint32_t first_video_packet, std::uint32_t skip_packet_pace,
    std::uint32_t segment_duration, std::uint32_t max_count_detect_packet = kDefaultDetectPackets);
std::expected<std::vector<Segment>, std::string> read_segments(
    PacketSource& source, std::uint16_t video_pid, std::uint32_t first_video_packet, std::uint32_t skip_packet_pace,
    std::uint32_t segment_duration, std::uint32_t max_count_detect_packet = kDefaultDetectPackets);

// The cache of segment lists of TS files by path and identity (in the media caches' store).
SnapshotCache<std::vector<Segment>>& SEGMENT_LIST();
void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments);
// Null when none was cut from the file as `file` describes it now.
std::shared_ptr<const std::vector<Segment>> get_segments(const std::string& path, const FileIdentity& file);

struct PacketRange {
    std::uint64_t offset = 0;  // bytes
    std::uint64_t length = 0;  // bytes: the last segment of a large file may pass 4 GiB
    bool operator==(const PacketRange&) const = default;
};

// Where segment `number` of the cached list of `path` (cut from the file `file`) lies in the file;
// the error is the text of a missing list or number.
std::expected<PacketRange, std::string> get_ts_packet_range(const std::string& path, const FileIdentity& file,
                                                            std::uint16_t number);

}  // namespace zeri::file_format::ts
