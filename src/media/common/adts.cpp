/*
 * Decodes ADTS headers by masking and shifting: one function yields the stream parameters, the
 * other the sizes for stepping from frame to frame.
 */
#include "media/common/adts.h"

namespace zeri::media::common {

namespace {
constexpr std::uint8_t kReservedRateIndex = 3;  // 48000 Hz
}  // namespace

std::optional<AdtsHeader> parse_adts_header(Bytes frame) {
    if (frame.size() < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return std::nullopt;
    AdtsHeader h;
    h.object_type = static_cast<std::uint8_t>((frame[2] >> 6) + 1);
    std::uint8_t index = (frame[2] >> 2) & 0x0F;
    // Replaced before either use, so the sample rate and the configuration bytes agree.
    if (index >= std::size(kAdtsSampleRates)) index = kReservedRateIndex;
    h.sample_rate = kAdtsSampleRates[index];
    h.channels = static_cast<std::uint8_t>(((frame[2] & 0x01) << 2) | (frame[3] >> 6));
    h.audio_specific_config = {static_cast<std::uint8_t>((h.object_type << 3) | (index >> 1)),
                               static_cast<std::uint8_t>(((index & 1) << 7) | (h.channels << 3))};
    return h;
}

std::optional<AdtsFrameSize> adts_frame_size(Bytes at) {
    if (at.size() < 6) return std::nullopt;
    // The 13-bit length spans three bytes: low bits 0 in at[3], 0x10 in at[4] and 0x7F in at[5]
    // give 128 + 3 = 131.
    return AdtsFrameSize{(at[1] & 0x01) ? std::size_t{7} : std::size_t{9},
                         (std::size_t{at[3] & 0x03u} << 11) | (std::size_t{at[4]} << 3) | (at[5] >> 5)};
}

}  // namespace zeri::media::common
