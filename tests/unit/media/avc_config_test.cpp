#include "media/common/avc_config.h"

#include <gtest/gtest.h>

// Named, not anonymous: the test files are compiled in batches.
namespace avc_config_test {

using zeri::media::common::make_avc_seq_header;
using Vec = std::vector<std::uint8_t>;

TEST(AvcSeqHeader, LaysOutTheRecordByteForByte) {
    const Vec sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
    const Vec pps{0x68, 0xEB, 0xE3, 0xCB};
    const Vec want{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x06, 0x67, 0x64, 0x00, 0x1F, 0xAC,
                   0xD9, 0x01, 0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB};
    EXPECT_EQ(make_avc_seq_header(sps, pps), want);
}

TEST(AvcSeqHeader, ShortSpsAndLongUnitsStayInBounds) {
    // Profile bytes missing from a broken SPS read as zero; lengths keep their low 16 bits.
    const Vec sps{0x67};
    const Vec pps(0x10002, 0x68);
    const auto got = make_avc_seq_header(sps, pps);
    ASSERT_EQ(got.size(), 11u + 1u + pps.size());
    EXPECT_EQ(Vec(got.begin(), got.begin() + 9), (Vec{0x01, 0, 0, 0, 0xFF, 0xE1, 0x00, 0x01, 0x67}));
    EXPECT_EQ(got[9], 0x01);
    EXPECT_EQ(got[10], 0x00);
    EXPECT_EQ(got[11], 0x02);
}

}  // namespace avc_config_test
