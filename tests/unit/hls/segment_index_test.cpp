// The segment index of a TS file as the playlist builds it, and the segments cut from it: cached
// once, read whole or refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_format/ts/segment.h"
#include "hls/media.h"
#include "hls/playlist.h"
#include "support/process.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace segment_index_test {

namespace hls = zeri::hls;
namespace tsf = zeri::test::ts;
using zeri::file_format::MediaFile;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VodSegmentIndex, TsIndexIsCachedAndSegmentsAreThePacketRanges) {
    zeri::test::TempDir tmp;
    // A start packet every 100 packets, 25 frames a second: 10 s of video, cut every 4 s.
    const auto bytes = tsf::spaced_video(tsf::pts_steps(90000, 3600, 250), 100, 25002);
    tmp.write("a.ts", bytes);
    const std::string path = (tmp.path() / "a.ts").string();
    auto file = MediaFile::open(path);
    ASSERT_TRUE(file);
    auto index = hls::make_segment(std::move(*file), path, "TS", 4000, 20000, 2000);
    ASSERT_TRUE(index) << index.error();
    ASSERT_EQ(index->size(), 3u);
    EXPECT_FLOAT_EQ((*index)[0], 4.0f);
    EXPECT_FLOAT_EQ((*index)[1], 4.0f);

    // Segment 1: the file's PAT and PMT, then exactly its packets.
    auto open = MediaFile::open(path);
    ASSERT_TRUE(open);
    const auto range = zeri::file_format::ts::get_ts_packet_range(path, *open->identity(), 1);
    ASSERT_TRUE(range);
    auto body = hls::ts_segment_body(*open, path, 1);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, bytes.substr(0, 188) + bytes.substr(188, 188) + bytes.substr(range->offset, range->length));
    EXPECT_FALSE(hls::ts_segment_body(*open, path, 3));
    EXPECT_FALSE(hls::ts_segment_body(*open, path + ".other", 0));

    // The cached index stands for the file as it was: another content under the path (6 s) is
    // indexed anew, and its segments are cut from it.
    const auto shorter = tsf::spaced_video(tsf::pts_steps(90000, 3600, 150), 100, 15002);
    tmp.write("a.ts", shorter);
    auto changed = MediaFile::open(path);
    ASSERT_TRUE(changed);
    auto again = hls::make_segment(std::move(*changed), path, "ts", 4000, 20000, 2000);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 2u);
    EXPECT_FLOAT_EQ((*again)[0], 4.0f);
    auto reopened = MediaFile::open(path);
    ASSERT_TRUE(reopened);
    const auto shorter_range = zeri::file_format::ts::get_ts_packet_range(path, *reopened->identity(), 1);
    ASSERT_TRUE(shorter_range);
    EXPECT_EQ(shorter_range->offset + shorter_range->length, shorter.size());
    EXPECT_EQ(hls::ts_segment_body(*reopened, path, 1),
              shorter.substr(0, 376) + shorter.substr(shorter_range->offset, shorter_range->length));
    // A content that holds no TS: no index, and no segment cut by the former one.
    tmp.write("a.ts", std::string(188 * 10, 'x'));
    auto junk = MediaFile::open(path);
    ASSERT_TRUE(junk);
    EXPECT_FALSE(hls::ts_segment_body(*junk, path, 1));
    EXPECT_FALSE(hls::make_segment(std::move(*junk), path, "ts", 4000, 20000, 2000));
}

TEST(VodSegmentIndex, FilesWithoutProgramTablesFail) {
    zeri::test::TempDir tmp;
    tmp.write("none.ts", std::string(188 * 50, '\x47'));
    const std::string path = (tmp.path() / "none.ts").string();
    auto file = MediaFile::open(path);
    ASSERT_TRUE(file);
    auto index = hls::make_segment(std::move(*file), path, "ts", 10000, 20000, 2000);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), "can not get segments from the file");
}

}  // namespace segment_index_test
