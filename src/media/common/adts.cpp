#include "media/common/adts.h"

namespace zeri::media::common {

namespace {
constexpr std::uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint8_t kReservedRateIndex = 3;  // 48000 Hz
}  // namespace

std::optional<AdtsHeader> parse_adts_header(Bytes frame) {
    if (frame.size() < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return std::nullopt;
    AdtsHeader h;
    h.object_type = static_cast<std::uint8_t>((frame[2] >> 6) + 1);
    std::uint8_t index = (frame[2] >> 2) & 0x0F;
    if (index >= std::size(kSampleRates)) index = kReservedRateIndex;
    h.sample_rate = kSampleRates[index];
    h.channels = static_cast<std::uint8_t>(((frame[2] & 0x01) << 2) | (frame[3] >> 6));
    h.audio_specific_config = {static_cast<std::uint8_t>((h.object_type << 3) | (index >> 1)),
                               static_cast<std::uint8_t>(((index & 1) << 7) | (h.channels << 3))};
    return h;
}

}  // namespace zeri::media::common
