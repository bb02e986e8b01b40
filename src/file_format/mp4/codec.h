// The sample entries of the two codecs served: H.264 (`avc1`) and AAC (`mp4a`).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "media/common/reader.h"

namespace zeri::file_format::mp4 {

using media::common::Bytes;

struct Avc1 {
    std::vector<std::uint8_t> sps;  // first sequence parameter set, NAL header included, no prefix
    std::vector<std::uint8_t> pps;  // first picture parameter set, likewise
    std::uint8_t nal_length_size = 0;  // 1 to 4: the length prefix of each NAL unit in the samples
};

struct Mp4a {
    // "mp4a." + object type indication (two upper-case hex digits) + "." + audio object type, e.g.
    // "mp4a.40.2"; ".x" in place of the audio object type when the esds has no decoder-specific
    // info; empty when the entry has no usable esds.
    std::string codec;
    std::vector<std::uint8_t> config;  // the AudioSpecificConfig, empty when there is none
    std::uint16_t channel_count = 0;
    std::uint16_t sample_rate = 0;  // Hz, integer part of the entry's 16.16 rate
};

// What an AudioSpecificConfig says. For SBR and PS streams (object types 5 and 29) the core fields
// describe the AAC stream underneath, which is what ADTS and most decoders are told about.
struct AudioConfig {
    std::uint8_t object_type = 0;
    std::uint8_t sampling_index = 0;  // 15: the rate is given explicitly
    std::uint32_t sample_rate = 0;    // the output rate (with SBR, the extension rate)
    std::uint8_t channel_config = 0;
    std::uint8_t core_object_type = 0;
    std::uint8_t core_sampling_index = 0;
    std::uint32_t core_sample_rate = 0;
};

// The sampling frequency index of a rate of the AAC table, 15 for any other rate.
std::uint8_t sampling_index_of(std::uint32_t rate);
// The rate of an index of the table, 0 for 13 and above.
std::uint32_t sample_rate_of_index(std::uint8_t index);

std::optional<AudioConfig> parse_audio_specific_config(Bytes config);

// Whether the entry's codec text names AAC: an MPEG-4 audio or MPEG-2 AAC object type indication
// (MP3 and the like share the mp4a entry). Its configuration may still not parse: the segments
// then describe the sound by the entry's rate and channels.
bool names_aac(const Mp4a& mp4a);
// Whether the entry is AAC that a decoder can be set up for: names_aac with an
// AudioSpecificConfig that parses.
bool is_aac(const Mp4a& mp4a);

// `body`: the sample entry after its own 8-byte header.
std::expected<Avc1, std::string> parse_avc1(Bytes body);
std::expected<Mp4a, std::string> parse_mp4a(Bytes body);

}  // namespace zeri::file_format::mp4
