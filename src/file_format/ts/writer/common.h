// MPEG-2 transport stream packets for MP4 segments remuxed on the fly: the fixed program tables,
// packets cut from a PES, and the 90 kHz / 27 MHz clocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zeri::file_format::ts::writer {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kPmtPid = 0x0FFF;
inline constexpr std::uint16_t kVideoPid = 0x0100;  // also the PCR PID
inline constexpr std::uint16_t kAudioPid = 0x0101;
inline constexpr std::uint64_t kPesClock = 90000;
inline constexpr std::uint64_t kPcrClock = 27000000;

// The TS packets of one sample (video) or of the audio frames of one video sample's interval.
struct Group {
    std::uint64_t pts = 0;  // 90 kHz
    std::uint64_t dts = 0;  // 90 kHz; equal to pts for audio
    std::string bytes;      // whole 188-byte packets, empty for an interval without audio
};

// CRC_32 of MPEG-2 sections.
std::uint32_t crc32_mpeg2(Bytes data);

// Continuity counter 0, as every segment begins.
std::string make_pat();
std::string make_pmt(bool has_audio);

// One packet without payload_unit_start_indicator, for a payload of 1 to 184 bytes; shorter
// payloads are padded by an adaptation field of stuffing.
std::string make_ts_packet(std::uint16_t pid, std::uint8_t continuity_counter, Bytes payload);
void append_ts_packet(std::string& out, std::uint16_t pid, std::uint8_t continuity_counter, Bytes payload);

// A PES in packets: the first with payload_unit_start_indicator and an adaptation field holding
// `adaptation` (flags byte and optional fields) plus stuffing when the PES is short, the rest
// through append_ts_packet. The counter is the next one to use and advances per packet.
void append_pes_packets(std::string& out, std::uint16_t pid, std::uint8_t& continuity_counter, Bytes adaptation, Bytes pes);
// The bytes of the packets append_pes_packets makes of a PES of `pes` bytes behind an adaptation
// of `adaptation` bytes (at most 182).
std::uint64_t pes_packets_size(std::uint64_t pes, std::size_t adaptation);

// floor(ticks * clock / timescale), exact; the largest value when it does not fit.
std::uint64_t to_clock(std::uint64_t ticks, std::uint32_t timescale, std::uint64_t clock);

// A 5-byte PES timestamp field (the low 33 bits) after its 4-bit prefix.
void append_pes_timestamp(std::string& out, std::uint8_t prefix, std::uint64_t value);
// A 6-byte PCR field of a 27 MHz value.
void append_pcr(std::string& out, std::uint64_t pcr);

}  // namespace zeri::file_format::ts::writer
