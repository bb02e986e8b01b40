// The client side of the RTMP handshake: C0+C1 and C2 to send, and the server's S0, S1 and S2
// read as a byte stream, however the reads cut them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "rtmp/common.h"

namespace zeri::rtmp {

inline constexpr std::size_t kHandshakeSize = 1536;  // C1, C2, S1, S2
inline constexpr std::uint8_t kRtmpVersion = 3;

// 0x03, four zero bytes of time, four zero bytes, 1528 random bytes.
Buffer make_c0c1();
// The server's S1 time and random part echoed: time, four zero bytes, random.
Buffer make_c2(ByteView time, ByteView random);

class HandshakeReader {
public:
    struct Progress {
        std::optional<Buffer> c2;  // set by the feed that completed S1: C2 to write now
        bool done = false;         // S2 is whole
        ByteView rest;             // bytes of this feed past S2: the chunk stream has begun
    };

    // Takes the next bytes of what the server sent; a version other than 3 is an error.
    std::expected<Progress, std::string> feed(ByteView bytes);
    bool s1_received() const { return got_ >= 1 + kHandshakeSize; }
    bool done() const { return got_ == 1 + 2 * kHandshakeSize; }

private:
    std::size_t got_ = 0;  // bytes of S0, S1 and S2 taken so far
    std::array<std::uint8_t, 4> time_{};
    Buffer random_;        // S1's bytes 8 to 1535, gathered as they come
};

}  // namespace zeri::rtmp
