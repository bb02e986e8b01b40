// PES headers of the remuxed segments.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zeri::file_format::ts::writer {

inline constexpr std::size_t kAudioPesHeaderSize = 14;
inline constexpr std::size_t kVideoPesHeaderSize = 19;

// Stream 0xC0, PES_packet_length = payload + 8 (low 16 bits), PTS only.
std::array<std::uint8_t, kAudioPesHeaderSize> make_audio_pes_header(std::uint64_t pts, std::size_t payload_length);
// kVideoPesHeaderSize bytes: stream 0xE0, PES_packet_length = elementary stream + 13, or 0 when that does not fit
// 16 bits; PTS and DTS.
void append_video_pes_header(std::string& out, std::uint64_t pts, std::uint64_t dts, std::size_t es_length);

}  // namespace zeri::file_format::ts::writer
