// What a reader hands a writer: one coded frame of one stream with its times, and the format of
// an AAC stream. A new format is a reader that makes these and a writer that takes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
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

// Calls `unit` with each NAL unit of an access unit whose units stand behind their lengths
// (`length_size` bytes, big-endian); false when a length runs past the end.
template <class F>
bool for_each_nal_unit(std::span<const std::uint8_t> data, unsigned length_size, F&& unit) {
    std::size_t at = 0;
    while (data.size() - at >= length_size) {
        std::size_t len = 0;
        for (unsigned i = 0; i < length_size; ++i) len = len << 8 | data[at + i];
        at += length_size;
        if (len > data.size() - at) return false;
        unit(data.subspan(at, len));
        at += len;
    }
    return true;
}

struct AacParams {
    std::uint8_t object_type = 2;
    std::uint8_t sampling_index = 3;
    std::uint16_t channels = 2;
    std::uint16_t sample_size = 16;
    std::uint32_t sample_rate = 48000;
    bool operator==(const AacParams&) const = default;
};

}  // namespace zeri::file_format
