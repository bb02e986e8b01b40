// The fixed part of an ADTS header (AAC in MPEG transport and program streams).
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "media/common/reader.h"

namespace zeri::media::common {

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

}  // namespace zeri::media::common
