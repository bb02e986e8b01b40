// TS inputs of the fuzz targets: a packet source that counts its reads, and the description of a
// TS file for the cutter.
//
// The description names the packets that matter: a few kilobytes of input stand for a file of
// many thousands of packets, which are made only when they are read. The cutter's target
// (ts_segments.cpp) reads it; make_seeds.cpp writes seeds in it. Layout, big-endian:
//   byte 0 even (odd: a raw file, see ts_segments.cpp), u16 skip_packet_pace,
//   u16 target milliseconds, u16 packets after the last event, u8 bytes of a partial packet
//   after those, then events of 4 bytes: kind (3 bits) and the packets before it (13 bits), and
//   a u16 value.
// PAT and PMT are packets 0 and 1, the first event comes after them; every other packet is a
// video packet without the start flag.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file_format/ts/packet.h"
#include "fuzz.h"

namespace zeri::fuzz {

// Reads through to another source and counts them; more than `limit` reads is a search that
// does not end, and fails the run at once.
class CountedSource final : public file_format::ts::PacketSource {
public:
    CountedSource(file_format::ts::PacketSource& inner, std::size_t limit) : inner_(inner), limit_(limit) {}
    std::expected<std::uint64_t, std::string> size() const override { return inner_.size(); }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        ++reads_;
        FUZZ_CHECK(reads_ <= limit_, fmt::format("{} reads, the last at byte {}", reads_, offset));
        return inner_.read_at(offset, out);
    }
    std::size_t reads() const { return reads_; }

private:
    file_format::ts::PacketSource& inner_;
    std::size_t limit_;
    std::size_t reads_ = 0;
};

}  // namespace zeri::fuzz

namespace zeri::fuzz::ts_stream {

enum class Kind : std::uint8_t {
    Video = 0,  // 0 to 3: a video start packet, PTS + value × 16
    Jump = 4,   // a video start packet, PTS + value seconds
    Back = 5,   // a video start packet, PTS − value × 16 (modulo 2^33)
    Odd = 6,    // by the value's top two bits: a start without PTS, a scrambled start, an audio
                // start, a start with an adaptation field of (value mod 184) bytes and PTS + 16
    Damage = 7  // by the value's top two bits: a wrong sync byte, a video PES without the start
                // flag, a video start without payload, a start of another PID
};

struct Header {
    std::uint16_t pace = 2000;
    std::uint16_t target_ms = 10000;
    std::uint16_t tail = 0;
    std::uint8_t partial = 0;
};

struct Event {
    std::uint8_t kind = 0;  // 0 to 7
    std::uint16_t gap = 0;  // packets before this one, below 2^13
    std::uint16_t value = 0;
};

inline constexpr std::size_t kHeaderSize = 8;

inline void put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

inline std::string encode(const Header& h, const std::vector<Event>& events) {
    std::string out(1, '\0');
    put16(out, h.pace);
    put16(out, h.target_ms);
    put16(out, h.tail);
    out.push_back(static_cast<char>(h.partial));
    for (const auto& e : events) {
        put16(out, (unsigned{e.kind} << 13) | (e.gap & 0x1FFFu));
        put16(out, e.value);
    }
    return out;
}

}  // namespace zeri::fuzz::ts_stream
