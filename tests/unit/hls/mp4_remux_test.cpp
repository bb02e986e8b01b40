// MP4 files made by ffmpeg, read, cut and remuxed segment by segment: ffprobe must find nothing
// to complain about in any segment, and the segments played one after another must decode to the
// very frames of the source.
#include <gtest/gtest.h>

#include <fstream>

#include "file_format/mp4/moov.h"
#include "file_format/mp4/segment.h"
#include "hls/ts/segment.h"
#include "support/mp4_fixtures.h"

namespace mp4_remux_test {

namespace fs = std::filesystem;
namespace mp4 = zeri::file_format::mp4;
using zeri::file_format::MediaFile;
using zeri::test::Mp4Fixture;

struct Remuxed {
    std::vector<mp4::Segment> segments;
    std::vector<fs::path> files;
    fs::path joined;
};

Remuxed remux_all(const fs::path& source, std::uint32_t segment_ms, const std::string& name) {
    Remuxed r;
    auto opened = MediaFile::open(source);
    EXPECT_TRUE(opened);
    if (!opened) return r;
    auto meta = mp4::parse_meta_data(std::move(*opened));
    EXPECT_TRUE(meta) << (meta ? "" : meta.error());
    if (!meta) return r;
    r.segments = mp4::read_segments(*meta, segment_ms);
    const std::string key = source.string();
    mp4::add_meta_to_cache(key, std::move(*meta));
    mp4::add_segments_to_cache(key, r.segments);

    const fs::path dir = zeri::test::mp4_scratch_dir(name);
    r.joined = dir / "joined.ts";
    std::ofstream joined(r.joined, std::ios::binary);
    auto file = MediaFile::open(source);
    for (std::size_t n = 0; n < r.segments.size(); ++n) {
        auto list = mp4::get_sample_list(key, static_cast<std::uint16_t>(n));
        EXPECT_TRUE(list) << (list ? "" : list.error());
        if (!list) return r;
        auto body = zeri::hls::ts::remux_segment(*file, *list);
        EXPECT_TRUE(body) << (body ? "" : body.error());
        if (!body) return r;
        r.files.push_back(dir / ("media_" + std::to_string(n) + ".ts"));
        std::ofstream(r.files.back(), std::ios::binary).write(body->data(), static_cast<std::streamsize>(body->size()));
        joined.write(body->data(), static_cast<std::streamsize>(body->size()));
    }
    return r;
}

using Frames = std::vector<zeri::test::DecodedFrame>;

// The frames of each stream that has any, in stream order: the TS carries a timed metadata stream
// without frames that shifts the indexes.
std::vector<Frames> decoded(const std::map<int, Frames>& by_index) {
    std::vector<Frames> out;
    for (const auto& [index, frames] : by_index) out.push_back(frames);
    return out;
}

// The same pictures and sounds at the same times, or where they part. A time may be one unit
// of the output time base off: audio times pass through the 90 kHz clock of the TS.
::testing::AssertionResult same_frames(const std::vector<Frames>& got, const std::vector<Frames>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " streams with frames, the source has " << want.size();
    for (std::size_t s = 0; s < got.size(); ++s) {
        if (got[s].size() != want[s].size())
            return ::testing::AssertionFailure() << "stream " << s << ": " << got[s].size() << " frames, the source has " << want[s].size();
        for (std::size_t i = 0; i < got[s].size(); ++i) {
            const auto& g = got[s][i];
            const auto& w = want[s][i];
            if (g.md5 != w.md5 || g.pts < w.pts - 1 || g.pts > w.pts + 1)
                return ::testing::AssertionFailure() << "stream " << s << " frame " << i << ": pts " << g.pts << " md5 " << g.md5
                                                     << ", the source has pts " << w.pts << " md5 " << w.md5;
        }
    }
    return ::testing::AssertionSuccess();
}

class Remux : public ::testing::TestWithParam<Mp4Fixture> {};

TEST_P(Remux, EverySegmentIsCleanAndTheWholeDecodesToTheSourceFrames) {
    const fs::path source = zeri::test::mp4_fixture(GetParam());
    const auto r = remux_all(source, 1000, "remux_" + std::to_string(static_cast<int>(GetParam())));
    ASSERT_GT(r.segments.size(), 1u);
    for (const auto& f : r.files) EXPECT_EQ(zeri::test::ffprobe_errors(f), "") << f;
    const auto want = decoded(zeri::test::frame_hashes(source, {"-ignore_editlist", "1"}));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(same_frames(decoded(zeri::test::frame_hashes(r.joined)), want));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Remux,
                         ::testing::Values(Mp4Fixture::Plain, Mp4Fixture::BFrames, Mp4Fixture::LongGop, Mp4Fixture::VideoOnly,
                                           Mp4Fixture::MdhdV1, Mp4Fixture::Co64, Mp4Fixture::MoovFirst));

}  // namespace mp4_remux_test
