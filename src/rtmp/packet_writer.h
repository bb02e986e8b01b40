// The RTMP side of a file publisher: packets of a file_format reader, placed on the push's
// timeline, in; media messages of the publish stream out (FLV tag bodies behind chunk headers).
// Pure: the caller paces and writes them.
#pragma once
#include <cstdint>
#include <optional>

#include "file_format/packet.h"
#include "rtmp/common.h"

namespace zeri::rtmp {

class PacketWriter {
public:
    // Video: an AVC NALU body of the packet's access unit (NAL units behind 4-byte lengths), key
    // as the packet says; audio: an AAC raw body of its frame. `at_ms` is the packet's decode time
    // on the push's timeline; a time below the stream's last one goes out as that one, so a
    // stream's time never falls. Each stream's first message carries its time (type 0 header),
    // later ones the delta to that stream's previous message (type 1).
    Buffer write(const file_format::MediaPacket& packet, std::uint64_t at_ms, std::int32_t composition_ms = 0);

    // The time of the stream's last message; nothing before its first.
    std::optional<std::uint64_t> last(file_format::StreamKind stream) const { return last_[index(stream)]; }

private:
    static int index(file_format::StreamKind s) { return s == file_format::StreamKind::Video ? 0 : 1; }
    std::optional<std::uint64_t> last_[2];
};

}  // namespace zeri::rtmp
