/*
 * Wraps a media packet as an FLV tag body and frames it as an RTMP message. The first packet of a
 * stream gets a time since the base, each later one a delta worked out from the time kept for that
 * stream, so one writer has to be given a stream's packets in sending order.
 */
#include "rtmp/packet_writer.h"

#include <algorithm>

#include "file_format/flv/tags.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {

namespace {
std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(v); }
}  // namespace

Buffer PacketWriter::write(const file_format::MediaPacket& packet, std::uint64_t at_ms, std::int32_t composition_ms,
                           std::uint64_t base_ms) {
    namespace flv = file_format::flv;
    const bool video = packet.stream == file_format::StreamKind::Video;
    const ByteView bytes = as_view(packet.bytes);
    const auto body = video ? flv::avc_nalu_body(packet.key, composition_ms, bytes)
                            : flv::aac_raw_body(flv::kAacSoundFormat, bytes);
    const MediaStream media = video ? kVideoMessages : kAudioMessages;
    Stream& s = streams_[index(packet.stream)];
    if (!s.last) {
        s.last = at_ms;
        return make_chunk_for_first_frame(media, body, clamp32(at_ms > base_ms ? at_ms - base_ms : 0));
    }
    const std::uint64_t before = *s.last;
    if (at_ms > before) {
        s.delta = clamp32(at_ms - before);
        s.last = at_ms;
    } else {
        // Times 100, 120, 110, 130 give these deltas after the first message: KeepLast 20, 0, 10;
        // ZeroDelta 20, 0, 20; RepeatDelta 20, 20, 20.
        switch (video ? rules_.video : rules_.audio) {
            case WhenTimeHolds::KeepLast: s.delta = 0; break;
            case WhenTimeHolds::ZeroDelta: s.delta = 0, s.last = at_ms; break;
            case WhenTimeHolds::RepeatDelta: s.last = at_ms; break;
        }
    }
    return make_chunk_for_follow_frame(media, body, s.delta);
}

}  // namespace zeri::rtmp
