/*
 * read_packet turns a packet index into a byte offset, asks a PacketSource for 188 bytes and
 * reports a failed, short or unsynchronised read as a PacketFault. The file source answers from a
 * block in memory, the memory source from its span. payload_of then finds where a packet's payload
 * begins.
 */
#include "file_format/ts/packet.h"

#include <algorithm>
#include <fmt/format.h>

namespace zeri::file_format::ts {

Bytes payload_of(const Packet& p) {
    switch (adaptation_field_control(p)) {
        case 1: return Bytes(p).subspan(4);
        case 3: {
            // The length byte does not count itself: a length of 7 starts the payload at byte 12.
            // At 183 the payload is empty, and beyond that the field overruns the packet.
            const std::size_t start = std::size_t{p[4]} + 5;
            if (start > kPacketSize) return {};
            return Bytes(p).subspan(start);
        }
        default: return {};
    }
}

std::expected<std::size_t, std::string> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // A request must lie wholly inside the block, or a new block is read from its offset. Packets
    // 0 to 173 fit the first 32768 bytes; packet 174 starts a block at 32712.
    if (offset < block_offset_ || offset - block_offset_ + out.size() > block_.size()) {
        block_.resize(std::max(kBlockSize, out.size()));
        auto n = file_.read_some_at(offset, block_);
        if (!n) {
            // An empty block makes the next read go to the file again instead of using undefined
            // contents.
            block_.clear();
            return std::unexpected(n.error());
        }
        block_.resize(*n);
        block_offset_ = offset;
    }
    const std::size_t at = static_cast<std::size_t>(offset - block_offset_);
    const std::size_t n = std::min(out.size(), block_.size() - at);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
}

std::expected<std::size_t, std::string> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= data_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - offset);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
}

std::expected<Packet, PacketFault> read_packet(PacketSource& source, std::uint32_t index, bool check_sync) {
    Packet p{};
    // Widened before multiplying, since 32 bits would overflow from index 22,845,571 on.
    auto n = source.read_at(std::uint64_t{index} * kPacketSize, p);
    if (!n) return std::unexpected(PacketFault{PacketFault::ReadError, n.error()});
    if (*n < kPacketSize) return std::unexpected(PacketFault{PacketFault::Short, {}, *n});
    if (check_sync && p[0] != 0x47) return std::unexpected(PacketFault{PacketFault::BadSync});
    return p;
}

std::string fault_text(const PacketFault& fault, std::uint32_t index) {
    switch (fault.kind) {
        case PacketFault::ReadError: return "meet error when try to read ts file";
        case PacketFault::Short: return fmt::format("meet exception at packet index {} : size = {}", index, fault.count);
        case PacketFault::BadSync:
            return fmt::format("meet invalid ts packet header at index {} ,It's first byte is not 0x47", index);
    }
    return {};
}

}  // namespace zeri::file_format::ts
