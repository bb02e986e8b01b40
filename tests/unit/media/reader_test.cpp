#include "media/common/reader.h"

#include <gtest/gtest.h>

#include <vector>

// Named, not anonymous: the test files are compiled in batches.
namespace reader_test {

using zeri::media::common::BitReader;
using zeri::media::common::ByteReader;

TEST(ByteReader, ReadsBigEndianAndRefusesToRunPastTheEnd) {
    const std::vector<std::uint8_t> data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader r(data);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u24(), 0x030405u);
    EXPECT_FALSE(r.u32());  // two bytes left
    EXPECT_EQ(r.position(), 5u);
    EXPECT_FALSE(r.skip(3));
    EXPECT_FALSE(r.bytes(3));
    auto tail = r.bytes(2);
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)[1], 0x07);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.u8());
    EXPECT_FALSE(r.seek(8));
    EXPECT_TRUE(r.seek(7));
}

TEST(BitReader, ReadsExpGolombCodes) {
    // 1 | 010 | 011 | 00100 | 00101 | 0001000 -> ue 0, 1, 2, 3, 4, 7; then se of 011 (ue 2) = -1
    // and 010 (ue 1) = 1.
    const std::vector<std::uint8_t> data{0b10100110, 0b01000010, 0b10001000, 0b01101000};
    BitReader r(data);
    for (std::uint32_t want : {0u, 1u, 2u, 3u, 4u, 7u}) EXPECT_EQ(r.ue(), want);
    EXPECT_EQ(r.se(), -1);
    EXPECT_EQ(r.se(), 1);
}

TEST(BitReader, FailedReadsKeepThePosition) {
    const std::vector<std::uint8_t> zeros(8, 0);
    BitReader r(zeros);
    EXPECT_FALSE(r.ue());  // more than 31 leading zeros
    EXPECT_EQ(r.bit_position(), 0u);
    const std::vector<std::uint8_t> cut{0x00, 0x01};  // 15 zeros, the 1, and no room for 15 more bits
    BitReader c(cut);
    EXPECT_FALSE(c.ue());
    EXPECT_EQ(c.bit_position(), 0u);
    EXPECT_FALSE(c.bits(17));
    EXPECT_EQ(c.bits(16), 1u);
    EXPECT_FALSE(c.flag());

    // The largest code: 31 zeros, the 1, 31 ones.
    std::vector<std::uint8_t> big(8, 0xFF);
    big[0] = big[1] = big[2] = 0;
    big[3] = 0x01;
    BitReader b(big);
    EXPECT_EQ(b.ue(), 0xFFFFFFFEu);
}

}  // namespace reader_test
