#include "rtmp/packet_writer.h"

#include <algorithm>

#include "file_format/flv/tags.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {

Buffer PacketWriter::write(const file_format::MediaPacket& packet, std::uint64_t at_ms, std::int32_t composition_ms) {
    namespace flv = file_format::flv;
    const bool video = packet.stream == file_format::StreamKind::Video;
    const ByteView bytes = as_view(packet.bytes);
    const auto body = video ? flv::avc_nalu_body(packet.key, composition_ms, bytes)
                            : flv::aac_raw_body(flv::kAacSoundFormat, bytes);
    auto& last = last_[index(packet.stream)];
    const std::uint64_t at = std::max(at_ms, last.value_or(0));
    const MediaStream media = video ? kVideoMessages : kAudioMessages;
    Buffer message = last ? make_chunk_for_follow_frame(media, body, static_cast<std::uint32_t>(at - *last))
                          : make_chunk_for_first_frame(media, body, static_cast<std::uint32_t>(at));
    last = at;
    return message;
}

}  // namespace zeri::rtmp
