/*
 * Checks the readers of codec headers: the picture size from an H.264 SPS, the Exp-Golomb codes
 * beneath it, the ADTS header with its AudioSpecificConfig, and the splitting of Annex B streams.
 * The size is tested from two sides: SPS units taken from ffmpeg cover what an encoder really
 * writes, and units built by make_sps from chosen fields reach layouts that are hard to get from
 * one. Truncated units must be refused, never answered with a wrong size.
 */
#include "media/common/sps.h"

#include <gtest/gtest.h>

#include "media/common/adts.h"
#include "media/common/annexb.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace sps_test {

using zeri::media::common::as_bytes;
using zeri::media::common::BitReader;
using zeri::media::common::get_width_height_from_sps;
using zeri::media::common::PictureSize;
using zeri::media::common::read_uev;
using zeri::test::ts::BitWriter;
using zeri::test::ts::make_sps;
using zeri::test::ts::SpsFields;

TEST(Sps, SizesOfStreamsEncodedByX264) {
    // A size is coded in macroblocks of 16 and then cropped. For 1080 rows that is 68 x 16 = 1088
    // less 4 x 2; 170 x 98 is coded as 176 x 112 and loses 6 columns and 14 rows.
    struct Case {
        const char* what;
        std::string options;
        PictureSize size;
    } cases[] = {
        {"baseline 720p, no cropping", "-s 1280x720 -profile:v baseline -pix_fmt yuv420p", {1280, 720}},
        {"high 1080p, 68 rows cropped by 4", "-s 1920x1080 -profile:v high -pix_fmt yuv420p", {1920, 1080}},
        {"interlaced 1080, 34 map-unit rows cropped by 2",
         "-s 1920x1080 -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1", {1920, 1080}},
        {"high 4:2:2, a crop unit of one row", "-s 1920x1080 -profile:v high422 -pix_fmt yuv422p", {1920, 1080}},
        {"high 10", "-s 640x360 -profile:v high10 -pix_fmt yuv420p10le", {640, 360}},
        {"scaling matrices present", "-s 320x240 -profile:v high -pix_fmt yuv420p -x264-params cqm=jvt", {320, 240}},
        {"odd size cropped right and bottom", "-s 170x98 -profile:v baseline -pix_fmt yuv420p", {170, 98}},
        // profile 244: its chroma fields must be read, and 4:4:4 crops in single pixels
        {"high 4:4:4 predictive, odd size", "-s 1918x1078 -profile:v high444 -pix_fmt yuv444p", {1918, 1078}},
        {"high 4:2:2, odd size", "-s 1918x1078 -profile:v high422 -pix_fmt yuv422p", {1918, 1078}},
        {"high 10, odd size", "-s 1918x1078 -profile:v high10 -pix_fmt yuv420p10le", {1918, 1078}},
        {"high 4:4:4 predictive, scaling matrices present",
         "-s 320x240 -profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt", {320, 240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sps = zeri::test::ts::ffmpeg_sps(c.options);
        // A failed ASSERT leaves the whole test, so the rows after an encode that gave no SPS are
        // not run.
        ASSERT_TRUE(sps) << "ffmpeg " << c.options;
        EXPECT_EQ(get_width_height_from_sps(as_bytes(*sps)), c.size);
    }
}

TEST(Sps, SizesFromTheFieldsOfEveryLayout) {
    using Crop = std::array<std::uint32_t, 4>;
    // The first two crop values are taken from the width and the last two from the height, in
    // units set by the chroma format. Crop 1, 2, 3, 4 on 160 x 160 takes (1 + 2) x 2 = 6 and (3 +
    // 4) x 2 = 14 in 4:2:0, but 3 and 7 in 4:4:4. Interlaced coding doubles both the map-unit rows
    // and the vertical crop unit: 34 x 32 - 2 x 4 = 1080.
    struct Case {
        const char* what;
        // The order count fields and scaling lists lie before the size in the bit stream. They do
        // not affect it, but one bit read too many or too few there shifts the width and height.
        SpsFields f;
        // Each dimension is kept in 16 bits. In the wrapping row 4097 x 16 = 65552 becomes 16, and
        // 16 - 9 x 2 = -2 becomes 65534.
        PictureSize size;
    } cases[] = {
        {"pic_order_cnt_type 1 with a cycle of three",
         {.profile_idc = 77, .poc_type = 1, .ref_frame_offsets = {1, -2, 300}, .width_mbs = 80, .height_map_units = 45},
         {1280, 720}},
        {"pic_order_cnt_type 1 with an empty cycle", {.poc_type = 1, .width_mbs = 20, .height_map_units = 15}, {320, 240}},
        {"pic_order_cnt_type 2", {.poc_type = 2, .width_mbs = 11, .height_map_units = 9}, {176, 144}},
        {"4:2:0 crop units 2 x 2", {.profile_idc = 100, .width_mbs = 10, .height_map_units = 10, .crop = Crop{1, 2, 3, 4}},
         {160 - 6, 160 - 14}},
        {"4:2:0 interlaced: rows in pairs, crop unit 4",
         {.profile_idc = 100, .width_mbs = 120, .height_map_units = 34, .frame_mbs_only = false, .crop = Crop{0, 0, 0, 2}},
         {1920, 1080}},
        {"monochrome: crop units 1 x 1",
         {.profile_idc = 100, .chroma_format_idc = 0, .width_mbs = 10, .height_map_units = 10, .crop = Crop{1, 2, 3, 4}},
         {157, 153}},
        {"4:2:2: crop units 2 x 1",
         {.profile_idc = 122, .chroma_format_idc = 2, .width_mbs = 10, .height_map_units = 10, .crop = Crop{1, 2, 3, 4}},
         {154, 153}},
        {"4:2:2 interlaced: crop unit 2 rows",
         {.profile_idc = 122, .chroma_format_idc = 2, .width_mbs = 10, .height_map_units = 5, .frame_mbs_only = false,
          .crop = Crop{0, 0, 1, 1}},
         {160, 156}},
        {"4:4:4: crop units 1 x 1",
         {.profile_idc = 244, .chroma_format_idc = 3, .width_mbs = 10, .height_map_units = 10, .crop = Crop{1, 2, 3, 4}},
         {157, 153}},
        {"4:4:4 separate planes",
         {.profile_idc = 244, .chroma_format_idc = 3, .separate_colour_plane = true, .width_mbs = 10,
          .height_map_units = 10, .crop = Crop{1, 0, 0, 1}},
         {159, 159}},
        {"twelve scaling lists of 4:4:4",
         {.profile_idc = 244, .chroma_format_idc = 3, .scaling_matrix = true, .width_mbs = 40, .height_map_units = 30},
         {640, 480}},
        {"eight scaling lists",
         {.profile_idc = 110, .scaling_matrix = true, .width_mbs = 40, .height_map_units = 30, .crop = Crop{0, 0, 0, 4}},
         {640, 472}},
        // Other profiles have no chroma fields: the reader must not look for them.
        {"main profile", {.profile_idc = 77, .width_mbs = 120, .height_map_units = 68, .crop = Crop{0, 0, 0, 4}},
         {1920, 1080}},
        {"sizes wrap at 16 bits", {.width_mbs = 4097, .height_map_units = 1, .crop = Crop{0, 0, 0, 9}}, {16, 65534}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sps = make_sps(c.f);
        EXPECT_EQ(get_width_height_from_sps(as_bytes(sps)), c.size);
    }
}

TEST(Sps, EveryProfileWithChromaFieldsHasThemRead) {
    using Crop = std::array<std::uint32_t, 4>;
    // With 4:4:4 the crop of two is two pixels, so 1920 x 1088 gives 1918 x 1086. A profile
    // missing from the reader's list would have its chroma fields and scaling lists taken for the
    // fields that follow.
    for (const std::uint8_t profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        // As int, because a std::uint8_t would be printed as a character.
        SCOPED_TRACE(int{profile});
        const auto sps = make_sps({.profile_idc = profile, .chroma_format_idc = 3, .scaling_matrix = true, .width_mbs = 120,
                                   .height_map_units = 68, .crop = Crop{0, 2, 0, 2}});
        EXPECT_EQ(get_width_height_from_sps(as_bytes(sps)), (PictureSize{1918, 1086}));
    }
    // The removed High 4:4:4 profile (144) and the others carry none: 4:2:0 crop units.
    for (const std::uint8_t profile : {66, 77, 88, 144}) {
        SCOPED_TRACE(int{profile});
        // Here the crop counts in pairs: 1920 - 1 x 2 and 1088 - 4 x 2. Single-pixel units would
        // give 1919 x 1084.
        const auto sps = make_sps({.profile_idc = profile, .width_mbs = 120, .height_map_units = 68, .crop = Crop{0, 1, 0, 4}});
        EXPECT_EQ(get_width_height_from_sps(as_bytes(sps)), (PictureSize{1918, 1080}));
    }
}

TEST(Sps, ShortUnitsAreRefusedWithoutReadingPastThem) {
    const auto full = zeri::test::ts::ffmpeg_sps("-s 1920x1080 -profile:v high -pix_fmt yuv420p");
    ASSERT_TRUE(full);
    const auto size = get_width_height_from_sps(as_bytes(*full));
    ASSERT_TRUE(size);
    // Each prefix in a buffer of its own, so the sanitizer sees any read past it.
    bool some_refused = false;
    // A prefix may be refused or, once it reaches past the crop fields, give the full size. A
    // third outcome would mean that missing bits were taken as values.
    for (std::size_t n = 0; n < full->size(); ++n) {
        const std::vector<std::uint8_t> prefix(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n));
        const auto got = get_width_height_from_sps(prefix);
        if (!got) {
            some_refused = true;
            continue;
        }
        EXPECT_EQ(got, size) << n << " bytes";  // the VUI is not needed
    }
    // Guards the loop itself: if no prefix were refused, the check for short units would have
    // shown nothing.
    EXPECT_TRUE(some_refused);
    // The length is passed because the bytes contain a zero, which can end a plain C string early.
    EXPECT_FALSE(get_width_height_from_sps(as_bytes(std::string("\x67\x42\x00", 3))));
    EXPECT_FALSE(get_width_height_from_sps(as_bytes(std::string("\x67\x42\x00\x1e", 4))));
    // A cycle count of 2^32 - 1 ends with the bytes, not with the count.
    BitWriter w;
    // After the four header bytes come the SPS id, the frame number length, order count type 1,
    // its flag and two offsets, and last the cycle count. No offsets of the cycle follow, so the
    // loop over them has to stop at the first failed read; running through the whole count would
    // take billions of rounds.
    w.ue(0);
    w.ue(0);
    w.ue(1);
    w.flag(false);
    w.se(0);
    w.se(0);
    w.ue(0xFFFFFFFEu);
    const std::string endless = std::string("\x67\x42\x00\x1e", 4) + w.finish();
    EXPECT_FALSE(get_width_height_from_sps(as_bytes(endless)));
}

TEST(Sps, ReadUevTakesUpToThirtyOneLeadingZeros) {
    // A code of n zeros, a 1 and n value bits gives 2^n - 1 plus those bits: 0001000 is 8 - 1 + 0
    // = 7. With n = 31 the range is 0x7FFFFFFF to 0xFFFFFFFE, in 63 bits; 32 zeros would no longer
    // fit the result.
    struct Case {
        std::string bits;  // '0' and '1', padded with zeros to whole bytes
        std::optional<std::uint32_t> value;
        // A good read ends right after the code, not at the padding, and a failed one leaves the
        // position at 0, so the caller can try something else from there.
        std::size_t position_after;
    } cases[] = {
        {"1", 0, 1},
        {"010", 1, 3},
        {"011", 2, 3},
        {"00100", 3, 5},
        {"0001000", 7, 7},
        {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, 63},
        {std::string(31, '0') + "1" + std::string(31, '0'), 0x7FFFFFFFu, 63},
        {std::string(32, '0') + "1" + std::string(32, '0'), std::nullopt, 0},
        {"00000001", std::nullopt, 0},  // the value bits are missing
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        BitWriter w;
        for (char b : c.bits) w.flag(b == '1');
        BitReader r(as_bytes(w.bytes()));
        EXPECT_EQ(read_uev(r), c.value);
        EXPECT_EQ(r.bit_position(), c.position_after);
    }
}

TEST(Adts, HeaderFieldsAndTheAudioSpecificConfig) {
    using zeri::media::common::AdtsHeader;
    using zeri::media::common::parse_adts_header;
    // In the first row 0x50 holds profile 1, which is object type 2, and rate index 4, which is
    // 44100; the channel count 2 straddles the next byte. The config packs the same as 00010 0100
    // 0010 000, that is 0x12 0x10. The reserved index 15 is replaced by index 3 in both places:
    // the rate reads 48000 and the config carries 3.
    struct Case {
        std::string header;
        std::optional<AdtsHeader> want;
    } cases[] = {
        {std::string("\xff\xf1\x50\x80\x00\x1f\xfc", 7), AdtsHeader{2, 44100, 2, {0x12, 0x10}}},
        {std::string("\xff\xf9\x58\x40\x00\x1f\xfc", 7), AdtsHeader{2, 24000, 1, {0x13, 0x08}}},  // MPEG-2 id
        {std::string("\xff\xf1\x2c\x80\x00\x1f\xfc", 7), AdtsHeader{1, 8000, 2, {0x0D, 0x90}}},   // AAC Main
        {std::string("\xff\xf1\x51\x80\x00\x1f\xfc", 7), AdtsHeader{2, 44100, 6, {0x12, 0x30}}},  // 5.1
        {std::string("\xff\xf1\x7c\x80\x00\x1f\xfc", 7), AdtsHeader{2, 48000, 2, {0x11, 0x90}}},  // reserved 15
        {std::string("\xff\xe1\x50\x80\x00\x1f\xfc", 7), std::nullopt},
        {std::string("\xfe\xf1\x50\x80\x00\x1f\xfc", 7), std::nullopt},
        {std::string("\xff\xf1\x50\x80\x00\x1f", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(as_bytes(c.header).size()));
        EXPECT_EQ(parse_adts_header(as_bytes(c.header)), c.want);
    }
}

TEST(AnnexB, UnitsBetweenStartCodes) {
    using zeri::media::common::split_nal_units;
    // Start codes are not part of the units, and the extra zero of a four-byte code at the very
    // start leaves no unit of its own. An empty stream gives no units, while bytes without any
    // code are one unit.
    struct Case {
        std::string stream;
        std::vector<std::string> units;
    } cases[] = {
        {std::string("\0\0\0\1\x67\x42\0\0\1\x68\xce\0\0\1\x65\x88\x84", 17), {"\x67\x42", "\x68\xce", "\x65\x88\x84"}},
        {std::string("\xaa\xbb\0\0\1\x09\xf0", 7), {"\xaa\xbb", "\x09\xf0"}},  // bytes before the first code
        {std::string("\0\0\1\x41\0\0\1", 7), {std::string("\x41\0\0\1", 4)}},  // no code in the last four bytes
        // The search goes on one byte past a unit's first byte: a 4-byte code there is seen as
        // a 3-byte one, its first zero left as a unit.
        {std::string("\0\0\1\0\0\0\1\x41\x42\x43", 10), {std::string("\0", 1), "\x41\x42\x43"}},
        {"", {}},
        {"\x41", {"\x41"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // Copied with an explicit length, since units may contain zero bytes.
        for (auto u : split_nal_units(as_bytes(c.stream))) got.emplace_back(reinterpret_cast<const char*>(u.data()), u.size());
        EXPECT_EQ(got, c.units);
    }
}

}  // namespace sps_test
