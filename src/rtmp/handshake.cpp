#include "rtmp/handshake.h"

#include <openssl/rand.h>

#include <random>

#include <fmt/format.h>

namespace zeri::rtmp {

namespace {

constexpr std::size_t kRandomOffset = 8;  // time, then four zero bytes, then random
constexpr std::size_t kRandomSize = kHandshakeSize - kRandomOffset;

void fill_random(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // Only a peer's handshake echo: any uniform source will do when OpenSSL's has none.
    thread_local std::mt19937 gen{std::random_device{}()};
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
}

}  // namespace

Buffer make_c0c1() {
    Buffer out(1 + kHandshakeSize, 0);
    out[0] = kRtmpVersion;
    fill_random(out.data() + 1 + kRandomOffset, kRandomSize);
    return out;
}

Buffer make_c2(ByteView time, ByteView random) {
    Buffer out;
    out.reserve(kHandshakeSize);
    out.insert(out.end(), time.begin(), time.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, time.size())));
    out.resize(kRandomOffset, 0);
    out.insert(out.end(), random.begin(),
               random.begin() + static_cast<std::ptrdiff_t>(std::min(kRandomSize, random.size())));
    out.resize(kHandshakeSize, 0);
    return out;
}

std::expected<HandshakeReader::Progress, std::string> HandshakeReader::feed(ByteView bytes) {
    Progress progress;
    const bool had_s1 = s1_received();
    std::size_t pos = 0;
    while (pos < bytes.size() && !done()) {
        const std::uint8_t b = bytes[pos];
        if (got_ == 0) {
            if (b != kRtmpVersion) return std::unexpected(fmt::format("the server speaks RTMP version {}", b));
        } else if (got_ <= kHandshakeSize) {
            // S1: bytes 1 to 4 of the stream are its time, 9 to 1536 its random part.
            const std::size_t at = got_ - 1;
            if (at < 4) time_[at] = b;
            else if (at >= kRandomOffset) random_.push_back(b);
        }
        // S2 is read past, not compared: servers echo C1 in more than one way.
        ++got_;
        ++pos;
    }
    if (!had_s1 && s1_received()) progress.c2 = make_c2(time_, random_);
    progress.done = done();
    progress.rest = bytes.subspan(pos);
    return progress;
}

}  // namespace zeri::rtmp
