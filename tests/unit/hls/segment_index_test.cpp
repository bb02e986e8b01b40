// The segment index of a TS file as the playlist builds it, and the segments cut from it: cached
// once, read whole or refused.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "file_format/cache.h"
#include "file_format/ts/meta.h"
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

// Entries of the media store that cost what they hold: their value is the heap bytes they count.
std::size_t counted(const std::size_t& bytes) { return bytes; }

// The least recently used entry goes first, and a file's program tables are stored (and looked up)
// just before its segment list: the store lets go of the tables alone when a little room is
// needed. The next index request reads them again rather than answer from the list, which cuts no
// segment without them.
TEST(VodSegmentIndex, AListWhoseProgramTablesWereLetGoIsBuiltAgain) {
    namespace ff = zeri::file_format;
    zeri::test::TempDir tmp;
    const auto bytes = tsf::spaced_video(tsf::pts_steps(90000, 3600, 250), 100, 25002);
    tmp.write("a.ts", bytes);
    const std::string path = (tmp.path() / "a.ts").string();
    auto& store = ff::MEDIA_CACHE();
    ff::SnapshotCache<std::size_t> filler(store, counted);
    const ff::FileIdentity none{};
    // The store holds the file's tables and list, then just enough more to let the tables go.
    const auto tables_let_go = [&] {
        filler.put("fill-1", none, store.budget());  // alone over the budget: everything else goes
        filler.put("fill-2", none, 0);               // and now that one
        const std::size_t overhead = store.bytes();
        auto file = MediaFile::open(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(hls::make_segment(std::move(*file), path, "ts", 4000, 20000, 2000));
        store.drop("fill-2");
        filler.put("fill-3", none, store.budget() - store.bytes() - overhead + 1);
        const auto identity = *MediaFile::open(path)->identity();
        ASSERT_FALSE(ff::ts::get_psi(path, identity));
        ASSERT_TRUE(ff::ts::get_segments(path, identity));
    };

    for (const bool on_the_pool : {false, true}) {
        SCOPED_TRACE(on_the_pool ? "segment_index" : "make_segment");
        tables_let_go();
        auto source = MediaFile::open(path);
        ASSERT_TRUE(source);
        std::expected<std::vector<float>, std::string> index;
        if (on_the_pool) {
            boost::asio::io_context io;
            auto done = boost::asio::co_spawn(
                io, hls::segment_index(std::move(*source), path, "ts", hls::PlaylistSettings{4000, 20000, 2000, 3}),
                boost::asio::use_future);
            io.run();
            index = done.get();
        } else {
            index = hls::make_segment(std::move(*source), path, "ts", 4000, 20000, 2000);
        }
        ASSERT_TRUE(index) << index.error();
        auto open = MediaFile::open(path);
        ASSERT_TRUE(open);
        auto body = hls::ts_segment_body(*open, path, 0);
        EXPECT_TRUE(body) << body.error();
    }
    store.drop("fill-3");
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
