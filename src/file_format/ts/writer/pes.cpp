/*
 * Builds the PES headers for sound and pictures, with times written by append_pes_timestamp and a
 * length field that counts the bytes after itself.
 */
#include "file_format/ts/writer/pes.h"

#include <algorithm>

#include "file_format/ts/writer/common.h"

namespace zeri::file_format::ts::writer {

std::array<std::uint8_t, kAudioPesHeaderSize> make_audio_pes_header(std::uint64_t pts, std::size_t payload_length) {
    std::string h("\x00\x00\x01\xC0", 4);
    // The 8 is three flag and header-length bytes plus the 5-byte PTS.
    const auto len = static_cast<std::uint16_t>(payload_length + 8);
    h += {static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), '\x84', '\x80', '\x05'};
    append_pes_timestamp(h, 0x2, pts);
    std::array<std::uint8_t, kAudioPesHeaderSize> out{};
    std::copy(h.begin(), h.end(), out.begin());
    return out;
}

void append_video_pes_header(std::string& out, std::uint64_t pts, std::uint64_t dts, std::size_t es_length) {
    // The 13 is three such bytes plus two 5-byte timestamps: 65522 stream bytes give 65535, and
    // 65523 give 0.
    const std::size_t total = es_length + 13;
    const std::uint16_t len = total < 65536 ? static_cast<std::uint16_t>(total) : 0;
    out.append("\x00\x00\x01\xE0", 4);
    out += {static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), '\x84', '\xC0', '\x0A'};
    append_pes_timestamp(out, 0x3, pts);
    append_pes_timestamp(out, 0x1, dts);
}

}  // namespace zeri::file_format::ts::writer
