// ADTS headers for the AAC frames of MP4 samples.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "file_format/mp4/codec.h"

namespace zeri::file_format::ts::writer {

using AdtsFixed = std::array<std::uint8_t, 4>;

// The first four header bytes, frame length still zero. From the AudioSpecificConfig when the
// entry has one: SBR and PS streams are announced as their AAC core (LC at the core rate), which
// decoders extend by themselves. Without one, from the codec text, the entry's rate and channels.
// None when the stream cannot be told in ADTS (an object type beyond 4, a rate outside the table,
// no channel configuration): such audio is left out.
std::optional<AdtsFixed> make_header_fixed28bit(const file_format::mp4::Mp4a& mp4a);

inline constexpr std::size_t kAdtsHeaderSize = 7;
// The largest frame ADTS can announce: 13 bits of frame length, header included.
inline constexpr std::size_t kMaxAdtsFrame = 8191 - kAdtsHeaderSize;

// The header of a frame of `frame_size` bytes (at most kMaxAdtsFrame).
std::array<std::uint8_t, kAdtsHeaderSize> make_adts_header(const AdtsFixed& fixed, std::size_t frame_size);

}  // namespace zeri::file_format::ts::writer
