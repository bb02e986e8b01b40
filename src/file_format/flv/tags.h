// FLV tag bodies of H.264 and AAC, as RTMP carries them in its video and audio messages: the
// chunking and the message headers are the sender's.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace zeri::file_format::flv {

using Body = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The sound format byte of AAC: 44 kHz, 16-bit, stereo flags, as players expect whatever the rate.
inline constexpr std::uint8_t kAacSoundFormat = 0xAF;

// AVC NALU: frame type and codec (0x17 key, 0x27 inter), 0x01, composition time (signed 24 bits),
// the access unit's length-prefixed NAL units.
Body avc_nalu_body(bool key, std::int32_t composition_time, ByteView data);
// AVC sequence header: 0x17 0x00, composition time 0, the decoder configuration record.
Body avc_sequence_header_body(ByteView record);
// AAC sequence header: 0xAF 0x00, the AudioSpecificConfig.
Body aac_sequence_header_body(ByteView audio_specific_config);
// AAC raw: the sound format byte, 0x01, one frame without its ADTS header.
Body aac_raw_body(std::uint8_t sound_format, ByteView frame);

}  // namespace zeri::file_format::flv
