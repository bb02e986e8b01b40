// The AVC decoder configuration record that opens an H.264 stream in FLV and RTMP.
#pragma once
#include <cstdint>
#include <vector>

#include "media/common/reader.h"

namespace zeri::media::common {

// The record for one SPS and one PPS, each a NAL unit with its header byte and no start code:
// version 1, profile, compatibility and level from SPS bytes 1 to 3, 4-byte NAL lengths, one SPS
// and one PPS behind their 16-bit lengths. An SPS too short to hold its profile bytes gives zeros
// there; a unit over 65535 bytes keeps the low 16 bits of its length, as the field allows no more.
std::vector<std::uint8_t> make_avc_seq_header(Bytes sps, Bytes pps);

}  // namespace zeri::media::common
