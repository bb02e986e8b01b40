// The fixed part of an ADTS header (AAC in MPEG transport and program streams).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/common/reader.h"

namespace zeri::media::common {

// Sampling frequencies by ADTS index; 13 to 15 are reserved, and each reader says what it makes
// of them.
inline constexpr std::uint32_t kAdtsSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

struct AdtsHeader {
    std::uint8_t object_type = 0;  // the ADTS profile + 1 (2: AAC LC)
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::array<std::uint8_t, 2> audio_specific_config{};

    bool operator==(const AdtsHeader&) const = default;
};

// Reads the first 7 bytes of `frame`; nullopt when they are not an ADTS header (no 12-bit sync
// word or fewer than 7 bytes). Reserved sampling indexes (13 to 15) count as 48000 Hz.
std::optional<AdtsHeader> parse_adts_header(Bytes frame);

// The sizes an ADTS header at the start of `at` gives: its own (7, or 9 with a CRC) and the whole
// frame's, header included. The sync word is not looked at (the callers differ in how they
// resynchronise); nullopt when fewer than 6 bytes are there.
struct AdtsFrameSize {
    std::size_t header = 0;
    std::size_t length = 0;
};
std::optional<AdtsFrameSize> adts_frame_size(Bytes at);

}  // namespace zeri::media::common
