/*
 * Builds each body as one flat byte vector: a short header, five bytes for video or two for audio,
 * followed by a copy of the caller's payload. The payload is not inspected, so its format is up to
 * the caller. The functions share no state.
 */
#include "file_format/flv/tags.h"

namespace zeri::file_format::flv {

Body avc_nalu_body(bool key, std::int32_t composition_time, ByteView data) {
    Body body;
    body.reserve(5 + data.size());
    // Keeps the low 24 bits in two's complement: -2 becomes FF FF FE, 40 becomes 00 00 28. A value
    // that does not fit in signed 24 bits loses its upper bits silently.
    const auto ct = static_cast<std::uint32_t>(composition_time) & 0xFFFFFF;
    body.insert(body.end(), {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 0x01, static_cast<std::uint8_t>(ct >> 16),
                             static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)});
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// Reserved, then filled: g++ 12 takes a braced vector grown by insert for a write out of bounds.
Body avc_sequence_header_body(ByteView record) {
    Body body;
    body.reserve(5 + record.size());
    body.insert(body.end(), {0x17, 0x00, 0x00, 0x00, 0x00});
    body.insert(body.end(), record.begin(), record.end());
    return body;
}

Body aac_sequence_header_body(ByteView audio_specific_config) {
    Body body;
    body.reserve(2 + audio_specific_config.size());
    body.insert(body.end(), {kAacSoundFormat, 0x00});
    body.insert(body.end(), audio_specific_config.begin(), audio_specific_config.end());
    return body;
}

Body aac_raw_body(std::uint8_t sound_format, ByteView frame) {
    Body body;
    body.reserve(2 + frame.size());
    body.push_back(sound_format);
    // 0x01 marks a frame, where the sequence header has 0x00.
    body.push_back(0x01);
    body.insert(body.end(), frame.begin(), frame.end());
    return body;
}

}  // namespace zeri::file_format::flv
