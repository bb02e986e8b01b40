// MPEG transport stream files as the readers see them: 188-byte packets, packet i at byte i × 188,
// each read with one positioned read.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/file.h"
#include "media/common/reader.h"

namespace zeri::file_format::ts {

using media::common::Bytes;

inline constexpr std::size_t kPacketSize = 188;
using Packet = std::array<std::uint8_t, kPacketSize>;

// A PID not known yet: no 13-bit PID equals it.
inline constexpr std::uint16_t kUnknownPid = 10000;
inline constexpr std::uint16_t kPatPid = 0;
inline constexpr std::uint16_t kSdtPid = 0x11;

inline bool unit_start(const Packet& p) { return (p[1] & 0x40) != 0; }
inline std::uint16_t pid_of(const Packet& p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline unsigned adaptation_field_control(const Packet& p) { return (p[3] >> 4) & 0x03; }

// The payload of a packet that carries one (adaptation_field_control 1, or 3 with an adaptation
// field that ends inside the packet); empty otherwise.
Bytes payload_of(const Packet& p);

// Where packets are read from: a file, or bytes in memory.
class PacketSource {
public:
    virtual ~PacketSource() = default;
    virtual std::expected<std::uint64_t, std::string> size() const = 0;
    // One read of up to out.size() bytes at `offset`: how many came (fewer only at the end).
    virtual std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

// Reads through a block of the file kept in memory, so that a walk packet by packet costs one
// system call per block, not per packet.
class FileSource final : public PacketSource {
public:
    explicit FileSource(const MediaFile& file) : file_(file) {}
    std::expected<std::uint64_t, std::string> size() const override { return file_.size(); }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    static constexpr std::size_t kBlockSize = 32 * 1024;
    const MediaFile& file_;
    std::vector<std::uint8_t> block_;
    std::uint64_t block_offset_ = 0;
};

class MemorySource final : public PacketSource {
public:
    explicit MemorySource(Bytes data) : data_(data) {}
    std::expected<std::uint64_t, std::string> size() const override { return data_.size(); }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    Bytes data_;
};

// Why packet i could not be used.
struct PacketFault {
    enum Kind { ReadError, Short, BadSync } kind;
    std::string error{};    // ReadError: the system's text
    std::size_t count = 0;  // Short: the bytes that came
};

// Packet `index`, whole and beginning with the sync byte 0x47 (unless `check_sync` is false). A
// short packet is a fault, never a packet padded with zeros.
std::expected<Packet, PacketFault> read_packet(PacketSource& source, std::uint32_t index, bool check_sync = true);

// The readers' warning for a fault at packet `index`.
std::string fault_text(const PacketFault& fault, std::uint32_t index);

}  // namespace zeri::file_format::ts
