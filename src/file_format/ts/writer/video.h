// The TS packets of the video samples of a segment.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/mp4/avdata.h"
#include "file_format/mp4/moov.h"
#include "file_format/packet.h"
#include "file_format/ts/writer/common.h"

namespace zeri::file_format::ts::writer {

// What the writer needs of the video stream besides its packets.
struct VideoFormat {
    std::uint32_t timescale = 0;  // the clock of the packets' times
    Bytes sps, pps;               // put in front of every key frame
    unsigned nal_length_size = 4;  // of the lengths in the packets' bytes
};
VideoFormat video_format(const file_format::mp4::Mp4Meta& meta);

// The adaptation field of a picture's first packet: its flags and the PCR.
inline constexpr std::size_t kVideoAdaptationSize = 7;

// The elementary stream make_ts_group_by_pts makes of a picture of `sample_size` bytes, at most:
// its delimiter, the parameter sets on a key frame, each NAL unit behind a start code in place of
// its length.
std::uint64_t annexb_size_at_most(const VideoFormat& format, std::uint64_t sample_size, bool key);

// One group per packet, in order: access unit delimiter, SPS and PPS on key frames, the packet's
// NAL units in Annex B; one PES with PTS and DTS; the first TS packet carries the PCR of the DTS.
// Continuity counters start at 1. Fails on a packet whose NAL lengths run past its bytes.
std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(const VideoFormat& format,
                                                                    std::span<const MediaPacket> packets);
// The MP4 samples of a segment: read as packets (mp4::video_packets), then as above.
std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(const file_format::mp4::Mp4Meta& meta,
                                                                    std::span<const file_format::mp4::Sample> samples);

}  // namespace zeri::file_format::ts::writer
