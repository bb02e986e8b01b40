// The RTMP side of a publisher: media packets (of a file_format reader, or of a device's media
// session) in, media messages of the publish stream out (FLV tag bodies behind chunk headers).
// Pure: the caller paces and writes them.
#pragma once
#include <cstdint>
#include <optional>

#include "file_format/packet.h"
#include "rtmp/common.h"

namespace zeri::rtmp {

// What a stream's message carries when its packet's time is not above the one before. Every
// rule sends the first message of a stream at its time since `base` (0 when before it) behind a
// type-0 header, and a rising time as the delta to the previous one behind a type-1 header.
enum class WhenTimeHolds : std::uint8_t {
    KeepLast,      // files: delta 0, and the stream's time stays where it was (never falls)
    ZeroDelta,     // device video: delta 0, and the next delta counts from this time
    RepeatDelta,   // device audio: the last delta again, and the next counts from this time
};

struct TimeRules {
    WhenTimeHolds video = WhenTimeHolds::KeepLast;
    WhenTimeHolds audio = WhenTimeHolds::KeepLast;
};
inline constexpr TimeRules kFileTimes{};
inline constexpr TimeRules kDeviceTimes{WhenTimeHolds::ZeroDelta, WhenTimeHolds::RepeatDelta};

class PacketWriter {
public:
    explicit PacketWriter(TimeRules rules = kFileTimes) : rules_(rules) {}

    // Video: an AVC NALU body of the packet's access unit (NAL units behind 4-byte lengths), key
    // as the packet says; audio: an AAC raw body of its frame. `at_ms` is the packet's time in ms.
    Buffer write(const file_format::MediaPacket& packet, std::uint64_t at_ms, std::int32_t composition_ms = 0,
                 std::uint64_t base_ms = 0);

    // The time of the stream's last message; nothing before its first.
    std::optional<std::uint64_t> last(file_format::StreamKind stream) const { return streams_[index(stream)].last; }
    // The delta of the stream's last message after its first.
    std::uint32_t last_delta(file_format::StreamKind stream) const { return streams_[index(stream)].delta; }

private:
    struct Stream {
        std::optional<std::uint64_t> last;
        std::uint32_t delta = 0;
    };
    static int index(file_format::StreamKind s) { return s == file_format::StreamKind::Video ? 0 : 1; }
    TimeRules rules_;
    Stream streams_[2];
};

}  // namespace zeri::rtmp
