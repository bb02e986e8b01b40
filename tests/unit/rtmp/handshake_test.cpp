// The server's S0, S1 and S2 read as one byte stream, whatever the reads cut them into.
#include <gtest/gtest.h>

#include "rtmp/handshake.h"

namespace handshake_test {

using namespace zeri::rtmp;

// S0, S1 (time 0A0B0C0D, four zeros, random i*3) and S2, then `extra` bytes of the chunk stream.
Buffer server_bytes(std::size_t extra) {
    Buffer b{3, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 1528; ++i) b.push_back(static_cast<std::uint8_t>(i * 3));
    for (std::size_t i = 0; i < 1536; ++i) b.push_back(static_cast<std::uint8_t>(i ^ 0x55));
    for (std::size_t i = 0; i < extra; ++i) b.push_back(static_cast<std::uint8_t>(0xE0 + i));
    return b;
}

TEST(HandshakeReader, AnySplitGivesC2OnceAndTheRestAfterS2) {
    const Buffer bytes = server_bytes(5);
    Buffer expected_c2(bytes.begin() + 1, bytes.begin() + 5);
    expected_c2.resize(8, 0);
    expected_c2.insert(expected_c2.end(), bytes.begin() + 9, bytes.begin() + 1537);

    struct Case {
        const char* what;
        std::vector<std::size_t> reads;  // the last one takes the rest
        std::size_t c2_at;               // index of the read that completes S1
        std::size_t done_at;             // index of the read that completes S2
    };
    const Case cases[] = {
        {"S0, S1, S2 one by one", {1, 1536, 1536}, 1, 2},
        {"all in one read", {}, 0, 0},
        {"S0 and S1, then S2", {1537}, 0, 1},
        {"S0 and S1 as 1000 and 537", {1000, 537}, 1, 2},
        {"S0 alone, then S1 as 1000 and 536", {1, 1000, 536}, 2, 3},
        {"S0 alone, then S1 and S2 together", {1}, 1, 1},
        {"S1 and S2 cut across their border", {700, 1500, 3}, 1, 3},
        {"a byte at a time", std::vector<std::size_t>(3078, 1), 1536, 3072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandshakeReader reader;
        std::size_t at = 0;
        int c2_count = 0;
        Buffer rest;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t n = i < c.reads.size() ? c.reads[i] : bytes.size() - at;
            auto progress = reader.feed(ByteView(bytes).subspan(at, n));
            ASSERT_TRUE(progress) << progress.error();
            at += n;
            if (progress->c2) {
                ++c2_count;
                EXPECT_EQ(i, c.c2_at);
                EXPECT_EQ(*progress->c2, expected_c2);
            }
            EXPECT_EQ(progress->done, i >= c.done_at);
            if (i < c.done_at) {
                EXPECT_TRUE(progress->rest.empty());
            }
            rest.insert(rest.end(), progress->rest.begin(), progress->rest.end());
        }
        EXPECT_EQ(c2_count, 1);
        EXPECT_TRUE(reader.done());
        EXPECT_EQ(rest, Buffer(bytes.end() - 5, bytes.end()));
    }
}

TEST(HandshakeReader, RefusesAnotherVersion) {
    for (std::uint8_t version : {0, 6, 0xFF}) {
        HandshakeReader reader;
        auto progress = reader.feed(Buffer{version, 1, 2});
        ASSERT_FALSE(progress);
        EXPECT_EQ(progress.error(), fmt::format("the server speaks RTMP version {}", version));
    }
}

}  // namespace handshake_test
