/*
 * Writes the 188-byte packets of a transport stream: the PAT and PMT, and PES data cut to packet
 * size. Sections get their CRC and stuffing in psi_packet. A PES goes through append_pes_packets,
 * which writes the first packet itself and leaves the rest to append_ts_packet, advancing the
 * caller's continuity counter. The remaining functions convert times between clocks and lay out
 * the timestamp and PCR fields.
 */
#include "file_format/ts/writer/common.h"

#include <algorithm>
#include <array>
#include <limits>

namespace zeri::file_format::ts::writer {

namespace common_detail {

// A section after its pointer field, CRC appended, in a packet of PID `pid` stuffed with FF.
std::string psi_packet(std::uint16_t pid, std::string section) {
    // Taken before the CRC bytes are appended, though the section's own length field already
    // counts them. Section and CRC must fit 183 bytes, as the resize below would cut off more.
    const std::uint32_t crc = crc32_mpeg2({reinterpret_cast<const std::uint8_t*>(section.data()), section.size()});
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<char>(crc >> shift));
    std::string packet{'\x47', static_cast<char>(0x40 | pid >> 8), static_cast<char>(pid & 0xFF), '\x10', '\x00'};
    packet += section;
    packet.resize(kPacketSize, '\xFF');
    return packet;
}

void put(std::string& out, std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) out.push_back(static_cast<char>(b));
}

}  // namespace common_detail

using namespace common_detail;

// Works bit by bit from the top, starting from all ones and with no final inversion; empty input
// gives 0xFFFFFFFF.
std::uint32_t crc32_mpeg2(Bytes data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : data) {
        crc ^= std::uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The length byte 0x0D counts 5 header bytes, 4 for the program and 4 of CRC. The literal needs
// its explicit size of 10 because it holds zero bytes.
std::string make_pat() {
    // program association: transport stream 1, program 1 on the PMT PID
    static const std::string pat = psi_packet(
        kPatPid, std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01", 10) +
                     std::string{static_cast<char>(0xE0 | kPmtPid >> 8), static_cast<char>(kPmtPid & 0xFF)});
    return pat;
}

// The stream PIDs are literals here (0x100 video, 0x101 audio, 0x102 metadata), so the PIDs the
// packets are written with have to agree with them.
std::string make_pmt(bool has_audio) {
    const auto section = [](bool audio) {
        std::string s;
        // The section length must follow any change below: 5 + 4 + 17 + 5 + 15 + 5 + 4 of CRC is
        // 55 (0x37), and the audio entry adds 5 for 0x3C.
        put(s, {0x02, 0xB0, static_cast<std::uint8_t>(audio ? 0x3C : 0x37), 0x00, 0x01, 0xC1, 0x00, 0x00});
        put(s, {0xE1, 0x00, 0xF0, 0x11});  // PCR on the video PID; 17 bytes of program info
        // metadata pointer: ID3 timed metadata, service 0, for program 1
        put(s, {0x25, 0x0F, 0xFF, 0xFF, 0x49, 0x44, 0x33, 0x20, 0xFF, 0x49, 0x44, 0x33, 0x20, 0x00, 0x1F, 0x00, 0x01});
        // the timed metadata stream, declared and never carried
        put(s, {0x15, 0xE1, 0x02, 0xF0, 0x0F});
        put(s, {0x26, 0x0D, 0xFF, 0xFF, 0x49, 0x44, 0x33, 0x20, 0xFF, 0x49, 0x44, 0x33, 0x20, 0x00, 0x0F});
        put(s, {0x1B, 0xE1, 0x00, 0xF0, 0x00});  // H.264
        if (audio) put(s, {0x0F, 0xE1, 0x01, 0xF0, 0x00});  // AAC in ADTS
        return s;
    };
    static const std::string with_audio = psi_packet(kPmtPid, section(true));
    static const std::string video_only = psi_packet(kPmtPid, section(false));
    return has_audio ? with_audio : video_only;
}

// Short payloads are padded by an adaptation field in front, since a PES packet's data cannot be
// followed by filler. 100 bytes get a length byte of 83, a flags byte and 82 of FF, which makes
// 188 with the header. At most 184 bytes of the payload are taken.
void append_ts_packet(std::string& out, std::uint16_t pid, std::uint8_t continuity_counter, Bytes payload) {
    const std::size_t len = std::min<std::size_t>(payload.size(), 184);
    const std::uint8_t cc = continuity_counter & 0x0F;
    put(out, {0x47, static_cast<std::uint8_t>(pid >> 8 & 0x1F), static_cast<std::uint8_t>(pid & 0xFF),
              static_cast<std::uint8_t>((len == 184 ? 0x10 : 0x30) | cc)});
    // One spare byte has room for the length byte alone, so the field is empty and has no flags.
    if (len == 183) {
        out.push_back('\x00');
    } else if (len < 183) {
        out.push_back(static_cast<char>(183 - len));
        out.push_back('\x00');
        out.append(182 - len, '\xFF');
    }
    out.append(reinterpret_cast<const char*>(payload.data()), len);
}

std::string make_ts_packet(std::uint16_t pid, std::uint8_t continuity_counter, Bytes payload) {
    std::string out;
    out.reserve(kPacketSize);
    append_ts_packet(out, pid, continuity_counter, payload);
    return out;
}

void append_pes_packets(std::string& out, std::uint16_t pid, std::uint8_t& continuity_counter, Bytes adaptation, Bytes pes) {
    // The adaptation bytes must number at most 183, or this wraps around.
    const std::size_t room = 184 - 1 - adaptation.size();  // PES bytes that fit the first packet
    const std::size_t first = std::min(room, pes.size());
    put(out, {0x47, static_cast<std::uint8_t>(0x40 | (pid >> 8 & 0x1F)), static_cast<std::uint8_t>(pid & 0xFF),
              static_cast<std::uint8_t>(0x30 | (continuity_counter++ & 0x0F))});
    // Counts the stuffing too, but not itself. With one adaptation byte and a PES of 100 bytes it
    // is 83.
    out.push_back(static_cast<char>(adaptation.size() + room - first));
    out.append(reinterpret_cast<const char*>(adaptation.data()), adaptation.size());
    out.append(room - first, '\xFF');
    out.append(reinterpret_cast<const char*>(pes.data()), first);
    for (std::size_t at = first; at < pes.size(); at += 184)
        append_ts_packet(out, pid, continuity_counter++, pes.subspan(at, std::min<std::size_t>(184, pes.size() - at)));
}

// Must agree with append_pes_packets: 400 bytes with one adaptation byte split into 182, 184 and
// 34, so three packets or 564 bytes. An empty PES still takes one packet.
std::uint64_t pes_packets_size(std::uint64_t pes, std::size_t adaptation) {
    const std::uint64_t room = 184 - 1 - adaptation;  // as in append_pes_packets
    const std::uint64_t rest = pes > room ? pes - room : 0;
    return (1 + (rest + 183) / 184) * kPacketSize;
}

std::uint64_t to_clock(std::uint64_t ticks, std::uint32_t timescale, std::uint64_t clock) {
    if (timescale == 0) return 0;
    // Multiplies before dividing, in 128 bits, to keep precision without overflow: 1024 ticks at
    // 48000 become 1920 at 90000. Fractions are dropped.
    const unsigned __int128 v = static_cast<unsigned __int128>(ticks) * clock / timescale;
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
}

// Spreads 33 bits as 3, 15 and 15, each run closed by a marker bit of 1; higher bits are lost, so
// times wrap. In the third byte the marker replaces bit 14, which the fourth byte carries. Prefix
// 2 and value 90000 give 21 00 05 BF 21.
void append_pes_timestamp(std::string& out, std::uint8_t prefix, std::uint64_t value) {
    put(out, {static_cast<std::uint8_t>(prefix << 4 | (value >> 29 & 0x0E) | 1), static_cast<std::uint8_t>(value >> 22),
              static_cast<std::uint8_t>(value >> 14 | 1), static_cast<std::uint8_t>(value >> 7),
              static_cast<std::uint8_t>(value << 1 | 1)});
}

// Splits a 27 MHz time into a 33-bit base at 90 kHz and a remainder of 0 to 299, with six reserved
// one bits between them. 27000000 gives base 90000 and remainder 0, written 00 00 AF C8 7E 00.
void append_pcr(std::string& out, std::uint64_t pcr) {
    const std::uint64_t base = pcr / 300 & 0x1FFFFFFFFull;
    const std::uint64_t ext = pcr % 300;
    put(out, {static_cast<std::uint8_t>(base >> 25), static_cast<std::uint8_t>(base >> 17), static_cast<std::uint8_t>(base >> 9),
              static_cast<std::uint8_t>(base >> 1), static_cast<std::uint8_t>((base & 1) << 7 | 0x7E | ext >> 8),
              static_cast<std::uint8_t>(ext)});
}

}  // namespace zeri::file_format::ts::writer
