// The AudioSpecificConfig of an AAC stream, as the RTMP AAC sequence header carries it.
#pragma once
#include <array>
#include <cstdint>

namespace zeri::media::common {

// Sample rate of an ADTS sampling-frequency index; 0 for the reserved indexes 13 to 15.
std::uint32_t adts_sample_rate(std::uint8_t index);

// Two bytes: object type (5 bits), sampling-frequency index (4), channel configuration (4), then
// zeros. A rate that has no index is written as index 4 (44100 Hz).
std::array<std::uint8_t, 2> make_audio_specific_config(std::uint8_t object_type, std::uint32_t sample_rate,
                                                        std::uint8_t channels);

}  // namespace zeri::media::common
