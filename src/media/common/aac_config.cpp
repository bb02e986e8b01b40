/*
 * Maps between sample rates and their ADTS indexes, and packs the index into the two-byte AAC
 * configuration.
 */
#include "media/common/aac_config.h"

#include <iterator>

#include "media/common/adts.h"

namespace zeri::media::common {

namespace {
constexpr std::uint8_t kUnknownRateIndex = 4;
}  // namespace

std::uint32_t adts_sample_rate(std::uint8_t index) { return index < std::size(kAdtsSampleRates) ? kAdtsSampleRates[index] : 0; }

std::array<std::uint8_t, 2> make_audio_specific_config(std::uint8_t object_type, std::uint32_t sample_rate,
                                                        std::uint8_t channels) {
    std::uint8_t index = kUnknownRateIndex;
    for (std::uint8_t i = 0; i < std::size(kAdtsSampleRates); ++i)
        if (kAdtsSampleRates[i] == sample_rate) index = i;
    // The 4-bit index straddles the bytes: type 2, 44100 Hz (index 4) and 2 channels give 0x12
    // 0x10.
    return {static_cast<std::uint8_t>((object_type << 3) | (index >> 1)),
            static_cast<std::uint8_t>(((index & 1) << 7) | ((channels & 0x0F) << 3))};
}

}  // namespace zeri::media::common
