// What a reader hands a writer: one coded frame of one stream with its times, and the format of
// an AAC stream. A new format is a reader that makes these and a writer that takes them.
#pragma once
#include <cstdint>
#include <string_view>

namespace zeri::file_format {

enum class StreamKind : std::uint8_t { Video, Audio };

struct MediaPacket {
    StreamKind stream = StreamKind::Video;
    std::uint64_t pts = 0;  // in the reader's clock (90 kHz for TS)
    std::uint64_t dts = 0;  // the pts for audio
    bool key = false;       // a decoder can start here: an IDR picture, every audio frame
    // H.264: one access unit, each NAL unit behind its length big-endian (4 bytes, or as the
    // reader's stream format says: an MP4 track keeps its own); AAC: one raw frame. Valid while
    // the packet is being handed over.
    std::string_view bytes;
};

struct AacParams {
    std::uint8_t object_type = 2;
    std::uint8_t sampling_index = 3;
    std::uint16_t channels = 2;
    std::uint16_t sample_size = 16;
    std::uint32_t sample_rate = 48000;
    bool operator==(const AacParams&) const = default;
};

}  // namespace zeri::file_format
