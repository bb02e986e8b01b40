#include "file_format/flv/tags.h"

namespace zeri::file_format::flv {

Body avc_nalu_body(bool key, std::int32_t composition_time, ByteView data) {
    Body body;
    body.reserve(5 + data.size());
    const auto ct = static_cast<std::uint32_t>(composition_time) & 0xFFFFFF;
    body.insert(body.end(), {static_cast<std::uint8_t>(key ? 0x17 : 0x27), 0x01, static_cast<std::uint8_t>(ct >> 16),
                             static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)});
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

Body avc_sequence_header_body(ByteView record) {
    Body body{0x17, 0x00, 0x00, 0x00, 0x00};
    body.insert(body.end(), record.begin(), record.end());
    return body;
}

Body aac_sequence_header_body(ByteView audio_specific_config) {
    Body body{kAacSoundFormat, 0x00};
    body.insert(body.end(), audio_specific_config.begin(), audio_specific_config.end());
    return body;
}

Body aac_raw_body(std::uint8_t sound_format, ByteView frame) {
    Body body;
    body.reserve(2 + frame.size());
    body.push_back(sound_format);
    body.push_back(0x01);
    body.insert(body.end(), frame.begin(), frame.end());
    return body;
}

}  // namespace zeri::file_format::flv
