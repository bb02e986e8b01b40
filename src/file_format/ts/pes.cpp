/*
 * parse_from decodes the PES header in a start packet, and PesAssembler joins its data with the
 * payload of the packets that follow. A PES is given out when the next start arrives or finish is
 * called; its length field is stored but does not decide where it ends.
 */
#include "file_format/ts/pes.h"

#include <utility>

namespace zeri::file_format::ts {

namespace {

// A 33-bit time stamp from its five bytes (marker bits dropped).
std::uint64_t time_stamp(Bytes b) {
    // The pieces are 3, 8, 7, 8 and 7 bits: 21 00 05 BF 21 (hex) gives 65536 + 24448 + 16 = 90000.
    const auto u = [&](std::size_t k) { return std::uint64_t{b[k]}; };
    return (((u(0) >> 1) & 0x07) << 30) | (u(1) << 22) | ((u(2) >> 1) << 15) | (u(3) << 7) | (u(4) >> 1);
}

}  // namespace

std::optional<PesPacket> parse_from(const Packet& packet) {
    const unsigned control = adaptation_field_control(packet);
    if (control == 2) return std::nullopt;
    // 0 is reserved; read like a packet with payload only.
    const std::size_t start = control == 3 ? std::size_t{packet[4]} + 5 : 4;
    if (start > kPacketSize) return std::nullopt;
    const Bytes payload = Bytes(packet).subspan(start);

    if (payload.size() < 9) return std::nullopt;
    if (payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return std::nullopt;
    const std::uint8_t stream_id = payload[3];
    if (stream_id != kVideoStreamId && stream_id != kAudioStreamId) return std::nullopt;
    if ((payload[6] & 0x30) != 0) return std::nullopt;

    PesPacket pes;
    pes.stream_id = stream_id;
    pes.packet_length = static_cast<std::uint16_t>((payload[4] << 8) | payload[5]);
    const std::uint8_t flags = payload[7];
    pes.time_flags = flags >> 6;
    // Byte 8 counts the header bytes after it: 10 puts the data at 19, behind a PTS at 9 and a DTS
    // at 14.
    const std::size_t header_end = 9 + std::size_t{payload[8]};
    if (header_end > payload.size()) return std::nullopt;
    if (flags & 0x80) {
        if (payload.size() < 14) return std::nullopt;
        pes.pts = time_stamp(payload.subspan(9, 5));
        pes.dts = pes.pts;
        if (flags >= 0xC0) {
            if (payload.size() < 19) return std::nullopt;
            pes.dts = time_stamp(payload.subspan(14, 5));
        }
    }
    const Bytes data = payload.subspan(header_end);
    pes.data.assign(data.begin(), data.end());
    return pes;
}

std::optional<PesPacket> PesAssembler::push(const Packet& packet) {
    if (!unit_start(packet)) {
        if (open_) {
            const Bytes payload = payload_of(packet);
            pending_.data.insert(pending_.data.end(), payload.begin(), payload.end());
        }
        return std::nullopt;
    }
    // Must come before pending_ is replaced, or the gathered PES would be lost.
    auto whole = finish();
    auto pes = parse_from(packet);
    open_ = pes && pes->stream_id == stream_id_;
    if (open_) pending_ = std::move(*pes);
    return whole;
}

std::optional<PesPacket> PesAssembler::finish() {
    if (pending_.data.empty()) return std::nullopt;
    // Only the data is taken; open_ and the header fields stay, so later payload comes out as
    // another PES with the same times.
    return PesPacket{std::exchange(pending_.data, {}), pending_.pts, pending_.dts, pending_.packet_length,
                     pending_.stream_id, pending_.time_flags};
}

}  // namespace zeri::file_format::ts
