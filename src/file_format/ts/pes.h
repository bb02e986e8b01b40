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
    std::uint8_t stream_id = 0;   // kVideoStreamId or kAudioStreamId
    std::uint8_t time_flags = 0;  // PTS_DTS_flags as read: 2 a PTS, 3 both, else none

    bool operator==(const PesPacket&) const = default;
};

// The PES that begins in `packet`: nullopt for a packet without payload, without a start code,
// of another stream id than 0xE0 or 0xC0, scrambled, or whose header does not fit the packet.
// The start flag of the packet is the caller's to check.
std::optional<PesPacket> parse_from(const Packet& packet);

// One stream's PES gathered from its packets: a start packet makes the PES gathered so far whole
// and begins the next, the packets after it add their payload. A start that does not parse, or
// is of another stream id than `stream_id`, begins nothing: the packets after it are dropped. The
// end of a file is not the end of a PES: what follows in the next file continues it.
class PesAssembler {
public:
    explicit PesAssembler(std::uint8_t stream_id) : stream_id_(stream_id) {}
    // The PES made whole by `packet`, if it began one and something was gathered before.
    std::optional<PesPacket> push(const Packet& packet);
    // What is gathered so far, at the end of a file; its times stay for what continues it.
    std::optional<PesPacket> finish();

private:
    std::uint8_t stream_id_;
    bool open_ = false;
    PesPacket pending_;
};

}  // namespace zeri::file_format::ts
