// The PES header at the start of a transport stream packet.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "file_format/ts/packet.h"

namespace zeri::file_format::ts {

inline constexpr std::uint8_t kVideoStreamId = 0xE0;
inline constexpr std::uint8_t kAudioStreamId = 0xC0;

struct PesPacket {
    std::vector<std::uint8_t> data;  // the elementary-stream bytes after the header
    std::uint64_t pts = 0;           // 90 kHz; 0 when the header carries none
    std::uint64_t dts = 0;           // `pts` when only a PTS is present
    std::uint16_t packet_length = 0;
    std::uint8_t stream_id = 0;  // kVideoStreamId or kAudioStreamId

    bool operator==(const PesPacket&) const = default;
};

// The PES that begins in `packet`: nullopt for a packet without payload, without a start code,
// of another stream id than 0xE0 or 0xC0, scrambled, or whose header does not fit the packet.
// The start flag of the packet is the caller's to check.
std::optional<PesPacket> parse_from(const Packet& packet);

}  // namespace zeri::file_format::ts
