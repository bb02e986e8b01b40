// What the TS file publisher adds to the TS reader's packets before the packet writer takes them:
// an access unit cut down to its slices, the sequence headers and the onMetaData list. Pure: no
// I/O, no clock.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/stream_info.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {

// One access unit of slices, each behind its length as 4 bytes big-endian.
struct VideoFrame {
    Buffer data;
    std::int32_t composition_time = 0;   // presentation - decode time, ms
    bool is_key = false;                 // holds an IDR slice
};

// The slices of `units` (one access unit as the TS reader gives it) as one frame: parameter sets
// go in the sequence header, SEI and the rest stay behind; nothing when none is a slice.
std::optional<VideoFrame> combin_nalu_list_to_frame(std::span<const ByteView> units);

// The AVC sequence header of the decoder configuration record of `sps` and `pps`; a type-0 header
// on chunk stream 6, timestamp 0, not cut into chunks.
Buffer make_rtmp_for_avc_seq_header(ByteView sps, ByteView pps);
// The AAC sequence header, on chunk stream 4 (logs the configuration bytes).
Buffer make_rtmp_for_aac_header(const media::AudioInfo& audio);
Buffer make_aac_header_message(ByteView audio_specific_config);

// duration 0, width, height, videocodecid 7, and with audio: audiosamplerate, audiosamplesize
// 16, stereo, audiocodecid 10.
std::vector<MetaItem> get_meta_list(const media::MetaData& meta);
std::vector<MetaItem> make_meta_list(std::uint16_t width, std::uint16_t height, std::optional<std::uint32_t> sample_rate,
                                     std::uint16_t channels);

}  // namespace zeri::rtmp
