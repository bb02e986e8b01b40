// The TS packets of the audio samples of a segment, one group per video sample interval.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/mp4/avdata.h"
#include "file_format/mp4/moov.h"
#include "file_format/packet.h"
#include "file_format/ts/writer/adts.h"
#include "file_format/ts/writer/common.h"

namespace zeri::file_format::ts::writer {

// What a PES length field can announce besides the 8 bytes of header after it.
inline constexpr std::size_t kMaxAudioPayload = 65535 - 8;
// The adaptation field of a PES's first packet: its flags alone.
inline constexpr std::size_t kAudioAdaptationSize = 1;

// Group i holds the audio frames whose time lies in [video_dts[i], video_dts[i + 1]) (the first
// interval open below, the last above), each with its ADTS header, in PES packets whose PTS is
// their first frame's own time (the reader has lined the tracks up already). An
// interval without frames gives an empty group, so that group i still pairs with video group i;
// after the last frame no further groups follow. A PES holds at most what its 16-bit length can
// announce; more frames go into the next PES of the group. Continuity counters start at 1. Fails
// on a frame too large for ADTS. The packets' times are in `timescale`.
std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(std::span<const std::uint64_t> video_dts,
                                                                    const AdtsFixed& fixed, std::uint32_t timescale,
                                                                    std::span<const MediaPacket> packets);
// The MP4 samples of a segment: read as packets (mp4::audio_packets), then as above; fails too on
// a sample the tables do not know.
std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(std::span<const std::uint64_t> video_dts,
                                                                    const AdtsFixed& fixed,
                                                                    const file_format::mp4::SampleTables& audio,
                                                                    std::span<const file_format::mp4::Sample> samples);

}  // namespace zeri::file_format::ts::writer
