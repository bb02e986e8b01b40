// What the TS file publisher makes of a transport stream's elementary streams: H.264 access units
// in length-prefixed form, raw AAC frames, their RTMP messages, the sequence headers and the
// onMetaData list. Pure: no I/O, no clock.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "file_format/flv/tags.h"
#include "media/stream_info.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {

// One access unit, each NAL unit behind its length as 4 bytes big-endian (annexb_to_avcc keeps only
// the slices).
struct VideoFrame {
    Buffer data;
    std::uint32_t timestamp = 0;         // decode time, ms
    std::uint32_t delta = 0;             // since the previous video message, ms
    std::int32_t composition_time = 0;   // presentation - decode time, ms
    bool is_key = false;                 // holds an IDR slice
};

// One raw AAC frame, its ADTS header gone.
struct AudioFrame {
    Buffer data;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;
};

// The frames of one video PES: cut at access unit delimiters, only slices kept, a frame without
// slices dropped. A unit runs from the end of its start code to the next start code.
std::vector<VideoFrame> annexb_to_avcc(ByteView stream);
// The slices of `units` as one frame; nothing when none is a slice.
std::optional<VideoFrame> combin_nalu_list_to_frame(std::span<const ByteView> units);
// The raw frames of an ADTS stream, in order (views into `stream`). The walk ends at a header
// whose length does not cover more than the header or runs past the end: what follows such a
// header cannot be told apart from noise.
std::vector<ByteView> get_audio_frame_list(ByteView stream);

// Video: an AVC NALU body (file_format/flv) in an RTMP message. The first message of the stream
// goes behind a type-0 header with the frame's timestamp, later ones behind a type-1 header with
// its delta.
Buffer make_video_chunk(const VideoFrame& frame, bool first);
// Audio: an AAC raw body; headers as for video.
Buffer make_audio_chunk(std::uint8_t sound_format, const AudioFrame& frame, bool first);
// The same from the parts, for data that is not in a frame record.
Buffer make_video_message(bool is_key, std::int32_t composition_time, ByteView data, bool first, std::uint32_t timestamp,
                          std::uint32_t delta);
Buffer make_audio_message(std::uint8_t sound_format, ByteView data, bool first, std::uint32_t timestamp,
                          std::uint32_t delta);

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

using file_format::flv::kAacSoundFormat;

}  // namespace zeri::rtmp
