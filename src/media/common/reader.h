// Bounds-checked readers over bytes that came from outside (files, sockets). A read past the end
// is a failed read that leaves the position where it was, never a read of memory we do not own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zeri::media::common {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Big-endian byte reader.
class ByteReader {
public:
    explicit ByteReader(Bytes data) : data_(data) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return pos_ == data_.size(); }
    Bytes rest() const { return data_.subspan(pos_); }

    bool seek(std::size_t pos) {
        if (pos > data_.size()) return false;
        pos_ = pos;
        return true;
    }
    bool skip(std::size_t n) {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }
    // The next n bytes, which the position then lies past.
    std::optional<Bytes> bytes(std::size_t n) {
        if (n > remaining()) return std::nullopt;
        Bytes out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::optional<std::uint8_t> u8() { return uint<std::uint8_t>(1); }
    std::optional<std::uint16_t> u16() { return uint<std::uint16_t>(2); }
    std::optional<std::uint32_t> u24() { return uint<std::uint32_t>(3); }
    std::optional<std::uint32_t> u32() { return uint<std::uint32_t>(4); }
    std::optional<std::uint64_t> u64() { return uint<std::uint64_t>(8); }

private:
    template <class T>
    std::optional<T> uint(std::size_t n) {
        if (n > remaining()) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
        pos_ += n;
        return v;
    }

    Bytes data_;
    std::size_t pos_ = 0;
};

// Most significant bit first, as H.264 and the MPEG systems write their fields.
class BitReader {
public:
    explicit BitReader(Bytes data, std::size_t byte_pos = 0) : data_(data), bit_(byte_pos * 8) {}

    std::size_t bit_position() const { return bit_; }
    std::size_t bits_left() const { return data_.size() * 8 > bit_ ? data_.size() * 8 - bit_ : 0; }

    // Up to 32 bits.
    std::optional<std::uint32_t> bits(unsigned n) {
        if (n > 32 || n > bits_left()) return std::nullopt;
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit_) v = (v << 1) | ((data_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
        return v;
    }
    std::optional<bool> flag() {
        auto b = bits(1);
        if (!b) return std::nullopt;
        return *b != 0;
    }
    bool skip(std::size_t n) {
        if (n > bits_left()) return false;
        bit_ += n;
        return true;
    }
    // Exp-Golomb ue(v): at most 31 leading zeros, so the value fits 32 bits.
    std::optional<std::uint32_t> ue();
    // se(v), from the ue(v) value k: odd k positive, even k negative.
    std::optional<std::int32_t> se();

private:
    Bytes data_;
    std::size_t bit_ = 0;
};

}  // namespace zeri::media::common
