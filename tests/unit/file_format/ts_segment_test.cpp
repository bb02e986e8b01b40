#include "file_format/ts/segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_format/ts/meta.h"
#include "file_format/ts/pes.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ts_segment_test {

namespace fs = std::filesystem;
namespace fx = zeri::test::ts;
namespace ts = zeri::file_format::ts;
using testing::HasSubstr;
using ts::Segment;
using zeri::file_format::MediaFile;
using zeri::media::common::as_bytes;

float secs(std::uint64_t ticks) { return static_cast<float>(ticks) / 90000.0f; }

// Counts the reads and can claim a larger size than it has, as a file that shrinks would, or
// be followed by as many zeros, as a sparse file is.
class Source final : public ts::PacketSource {
public:
    enum class Tail { Missing, Zeros };
    explicit Source(std::string bytes, std::uint64_t extra = 0, Tail tail = Tail::Missing)
        : bytes_(std::move(bytes)), mem_(as_bytes(bytes_)), size_(bytes_.size() + extra), tail_(tail) {}
    std::expected<std::uint64_t, std::string> size() const override { return size_; }
    std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        ++reads;
        if (tail_ == Tail::Zeros && offset >= bytes_.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - std::min(size_, offset)));
            std::fill_n(out.begin(), n, 0);
            return n;
        }
        return mem_.read_at(offset, out);
    }
    std::size_t reads = 0;

private:
    std::string bytes_;
    ts::MemorySource mem_;
    std::uint64_t size_;
    Tail tail_;
};

std::vector<Segment> cut(const std::string& stream, std::uint32_t target_ms = 10000, std::uint32_t pace = 2000,
                         std::uint32_t first = 2) {
    Source source(stream);
    auto segments = ts::read_segments(source, fx::kVideoPid, first, pace, target_ms);
    EXPECT_TRUE(segments);
    return segments.value_or(std::vector<Segment>{});
}

// PTS stepping by `step` from 90000, with `jump` added from start packet `at` on.
std::vector<std::uint64_t> with_jump(std::uint64_t step, std::size_t count, std::size_t at, std::uint64_t jump) {
    auto pts = fx::pts_steps(90000, step, count);
    for (std::size_t k = at; k < count; ++k) pts[k] += jump;
    return pts;
}

constexpr std::uint64_t kHour = 3600 * 90000;

// 25 frames a second up to 10 s, then 2.5 frames a second (36001 ticks apart) up to PES 350.
std::vector<std::uint64_t> slowing_down() {
    auto pts = fx::pts_steps(90000, 3600, 251);
    for (std::uint64_t k = 251; k <= 350; ++k) pts.push_back(90000 + 900000 + (k - 250) * 36001);
    return pts;
}

TEST(TsCutter, CasesAsTheCutterWalksThem) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<Segment> want;
    } cases[] = {
        {"a PTS hits the target exactly: cut there with the nominal duration",
         fx::spaced_video(fx::pts_steps(90000, 3600, 300), 100, 30002),
         {{10.0f, 2, 25001}, {secs(49 * 3600), 25002, 30001}}},
        {"no exact hit: cut before the last start below the target",
         fx::spaced_video(fx::pts_steps(90000, 3601, 300), 100, 30002),
         {{secs(249 * 3601), 2, 24901}, {secs(50 * 3601), 24902, 30001}}},
        {"no video start after the last cut: the last segment lasts 10 s",
         fx::spaced_video(fx::pts_steps(90000, 3600, 251), 100, 26002),
         {{10.0f, 2, 25001}, {10.0f, 25002, 26001}}},
        {"a partial packet at the end belongs to no segment",
         fx::spaced_video(fx::pts_steps(90000, 3600, 300), 100, 30002) + std::string(100, '\x47'),
         {{10.0f, 2, 25001}, {secs(49 * 3600), 25002, 30001}}},
        {"a forward PTS jump is cut at", fx::spaced_video(with_jump(3600, 300, 100, kHour), 100, 30002),
         {{secs(99 * 3600), 2, 10001}, {secs(199 * 3600), 10002, 30001}}},
        // A cut right before a jump leaves the PES before it alone; how long it lasts is not known.
        {"a jump right after a cut", fx::spaced_video(with_jump(3600, 600, 251, kHour), 100, 60002),
         {{10.0f, 2, 25001}, {10.0f, 25002, 25101}, {10.0f, 25102, 50101}, {secs(98 * 3600), 50102, 60001}}},
        // After the first cut the next jump reaches the end and the guessed cut lies past it: the
        // walk back starts at the last packet instead, and the rest is cut at the target too.
        {"fewer packets a second after a cut", fx::spaced_video(slowing_down(), 100, 35003),
         {{10.0f, 2, 25001},
          {secs(24 * 36001), 25002, 27401},
          {secs(24 * 36001), 27402, 29801},
          {secs(24 * 36001), 29802, 32201},
          {secs(24 * 36001), 32202, 34601},
          {secs(4 * 36001), 34602, 35002}}},
        {"a jump after the first PES", fx::spaced_video(with_jump(3600, 300, 1, kHour), 100, 30002),
         {{10.0f, 2, 101}, {10.0f, 102, 25101}, {secs(48 * 3600), 25102, 30001}}},
        {"a file shorter than the first jump", fx::spaced_video(fx::pts_steps(90000, 3600, 10), 100, 1002),
         {{secs(9 * 3600), 2, 1001}}},
        {"one start packet only", fx::spaced_video({90000}, 100, 500), {{10.0f, 2, 499}}},
        {"the first start packet is the last packet", fx::spaced_video({90000}, 100, 3), {}},
        {"no packet after the first", fx::spaced_video({}, 100, 2), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cut(c.stream), c.want);
    }
}

TEST(TsCutter, ReadsFewPacketsAwayFromCuts) {
    const std::string stream = fx::spaced_video(fx::pts_steps(90000, 3600, 3000), 100, 300002);
    Source source(stream);
    auto segments = ts::read_segments(source, fx::kVideoPid, 2, 2000, 10000);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 12u);
    EXPECT_EQ(segments->front(), (Segment{10.0f, 2, 25001}));
    for (std::size_t k = 1; k + 1 < segments->size(); ++k)
        EXPECT_EQ((*segments)[k], (Segment{10.0f, static_cast<std::uint32_t>(2 + 25000 * k),
                                           static_cast<std::uint32_t>(25001 + 25000 * k)}));
    // A walk near each cut, jumps elsewhere: not every packet.
    EXPECT_LT(source.reads, 300002u / 3);
}

TEST(TsCutter, DamagedOrMissingPacketsEndTheSearch) {
    fx::LogCapture log;
    std::string stream = fx::spaced_video(fx::pts_steps(90000, 3600, 300), 100, 30002);
    // The first jump lands on packet 2002.
    std::string damaged = stream;
    damaged[2002 * 188] = 'x';
    EXPECT_EQ(cut(damaged), (std::vector<Segment>{{secs(299 * 3600), 2, 30001}}));

    // A source that ends before its size says: the reads at the end come short, never as zeros.
    Source shrunk(stream.substr(0, 20000 * 188), 10002 * 188);
    auto segments = ts::read_segments(shrunk, fx::kVideoPid, 2, 2000, 10000);
    ASSERT_TRUE(segments);
    EXPECT_EQ(*segments, (std::vector<Segment>{{10.0f, 2, 30001}}));

    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::segment - meet invalid ts packet header at index 2002 ,"
                                "It's first byte is not 0x47\n"));
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::segment - meet exception at packet index 20002 : size = 0\n"));
    EXPECT_THAT(text, HasSubstr("meet exception at packet index 30001 : size = 0\n"));
}

// Bytes that are no TS after the media: none of them is served, and the cutter reads as much
// whatever their length.
TEST(TsCutter, WhatFollowsTheMediaWithoutAPacketIsLeftOut) {
    const std::string stream = fx::spaced_video(fx::pts_steps(90000, 3600, 300), 100, 30002);
    const std::vector<Segment> whole = {{10.0f, 2, 25001}, {secs(49 * 3600), 25002, 30001}};
    std::string noise(60000 * 188, '\0');
    std::uint32_t x = 2463534242u;  // xorshift: the same bytes on every run
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::string damaged_end = stream;
    for (std::size_t k = 29000; k < 30002; ++k) damaged_end[k * 188] = 'x';
    struct Case {
        const char* what;
        std::string file;
        std::uint32_t detect_packets;
        std::vector<Segment> want;
    } cases[] = {
        {"zeros past the media", stream + std::string(50000 * 188, '\0'), 20000, whole},
        {"noise past the media", stream + noise, 20000, whole},
        {"fewer zeros than the search goes", stream + std::string(1000 * 188 + 17, '\0'), 20000, whole},
        {"the last packets damaged", damaged_end, 20000, {{10.0f, 2, 25001}, {secs(39 * 3600), 25002, 28999}}},
        // media after a damaged stretch shorter than the search: the rest of the file is the last segment
        {"media after damage", stream.substr(0, 20000 * 188) + std::string(1000 * 188, '\0') + stream.substr(20000 * 188),
         20000, {{secs(299 * 3600), 2, 31001}}},
        {"media after a damaged stretch longer than the search",
         stream.substr(0, 20000 * 188) + std::string(1000 * 188, '\0') + stream.substr(20000 * 188), 500,
         {{secs(199 * 3600), 2, 19999}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Source source(c.file);
        auto segments = ts::read_segments(source, fx::kVideoPid, 2, 2000, 10000, c.detect_packets);
        ASSERT_TRUE(segments);
        EXPECT_EQ(*segments, c.want);
    }

    // The reads do not grow with what follows the media: at most the media's packets and the search.
    std::vector<std::size_t> reads;
    for (std::uint64_t zeros : {100'000ull, 1'000'000ull, 30'000'000ull}) {
        Source source(stream, zeros * 188, Source::Tail::Zeros);
        ASSERT_EQ(ts::read_segments(source, fx::kVideoPid, 2, 2000, 10000, 20000).value_or(std::vector<Segment>{}), whole);
        reads.push_back(source.reads);
    }
    EXPECT_EQ(reads[0], reads[1]);
    EXPECT_EQ(reads[1], reads[2]);
    EXPECT_LT(reads[2], 30002u + 20000u);
}

// Streams no target fits: the cutter must end, with whole, contiguous segments that begin at
// video PES starts.
TEST(TsCutter, EndsOnStreamsThatNoTargetFits) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> pts;
        std::uint32_t target_ms;
        std::uint32_t pace;
    } cases[] = {
        {"one frame a second, a target of half a second", fx::pts_steps(0, 90000, 300), 500, 2000},
        {"a target of 0 ms", fx::pts_steps(0, 3600, 300), 0, 2000},
        {"a target whose ticks wrap to 0 in 32 bits", fx::pts_steps(0, 3600, 300), 2147483648u, 1},
        {"PTS running backwards", fx::pts_steps(0, 0, 300), 10000, 2000},
        {"a jump back", with_jump(3600, 300, 150, 0) /* placeholder, replaced below */, 10000, 3},
        {"jumps every few frames", {}, 1000, 50},
        {"a first jump of 0", fx::pts_steps(0, 3600, 300), 10000, 0},
    };
    // Backwards: every PES older than the one before it.
    for (std::size_t k = 0; k < 300; ++k) cases[3].pts[k] = 90000 * 300 - 3600 * k;
    for (std::size_t k = 150; k < 300; ++k) cases[4].pts[k] = 3600 * (k - 150);
    for (std::size_t k = 0; k < 300; ++k) cases[5].pts.push_back(k * 3600 + (k / 7) * kHour);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = fx::spaced_video(c.pts, 10, 3002);
        Source source(stream);
        auto segments = ts::read_segments(source, fx::kVideoPid, 2, c.pace, c.target_ms);
        ASSERT_TRUE(segments);
        ASSERT_FALSE(segments->empty());
        std::uint32_t next = 2;
        for (const auto& s : *segments) {
            EXPECT_EQ(s.first_packet, next);
            EXPECT_LE(s.first_packet, s.last_packet);
            EXPECT_EQ((s.first_packet - 2) % 10, 0u) << s.first_packet;  // a video start packet
            EXPECT_GE(s.duration, 0.0f);
            next = s.last_packet + 1;
        }
        EXPECT_EQ(next, 3002u);
        EXPECT_LT(source.reads, 100000u);
    }
}

TEST(TsCutter, FirstIndexAndSizeLimits) {
    const std::string stream = fx::spaced_video(fx::pts_steps(90000, 3600, 10), 100, 1002);
    // A first index at or past the packet count gives no segment.
    EXPECT_TRUE(cut(stream, 10000, 2000, 1002).empty());
    EXPECT_TRUE(cut(stream, 10000, 2000, 5000).empty());
    EXPECT_TRUE(cut("", 10000, 2000, 0).empty());
    // A first index that is no video start: the stream starts at the next one, the segment at the index.
    EXPECT_EQ(cut(stream, 10000, 2000, 50), (std::vector<Segment>{{secs(8 * 3600), 50, 1001}}));

    class Unsized final : public ts::PacketSource {
    public:
        std::expected<std::uint64_t, std::string> size() const override { return std::unexpected(std::string("Bad file descriptor")); }
        std::expected<std::size_t, std::string> read_at(std::uint64_t, std::span<std::uint8_t>) override { return 0; }
    } unsized;
    EXPECT_EQ(ts::read_segments(unsized, fx::kVideoPid, 2, 2000, 10000).error(), "Bad file descriptor");
}

TEST(TsCutter, SegmentsOfAFileWrittenByFfmpeg) {
    const fs::path path = fx::ffmpeg_ts(fx::Media::LongVideoAudio);
    auto file = MediaFile::open(path);
    ASSERT_TRUE(file);
    const auto psi = ts::parse_psi(*file, 20000);
    ASSERT_TRUE(psi);
    const auto segments = ts::read_segments(*file, psi->video_pid, psi->first_video_packet, 100, 1500);
    ASSERT_TRUE(segments);
    ASSERT_GE(segments->size(), 3u);

    const std::string bytes = fx::read_file(path);
    const std::uint32_t packets = static_cast<std::uint32_t>(bytes.size() / 188);
    auto pts_at = [&](std::uint32_t index) {
        ts::Packet p{};
        std::memcpy(p.data(), bytes.data() + std::size_t{index} * 188, 188);
        EXPECT_TRUE(ts::unit_start(p) && ts::pid_of(p) == psi->video_pid) << index;
        auto pes = ts::parse_from(p);
        EXPECT_TRUE(pes) << index;
        return pes ? pes->pts : 0;
    };
    std::uint32_t next = psi->first_video_packet;
    float total = 0;
    for (std::size_t k = 0; k < segments->size(); ++k) {
        const Segment& s = (*segments)[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(s.first_packet, next);
        next = s.last_packet + 1;
        total += s.duration;
        if (k + 1 < segments->size()) {
            EXPECT_LE(s.duration, 1.5f);
            // The duration runs from this segment's first PES to the next one's.
            EXPECT_FLOAT_EQ(s.duration, secs(pts_at(next) - pts_at(s.first_packet)));
        }
        // PAT, PMT and the packets of the segment make a stream with both elementary streams (its
        // first pictures may not decode: cuts fall on PES starts, not on key frames).
        const fs::path piece = fx::scratch() / ("piece_" + std::to_string(k) + ".ts");
        fx::write_file(piece, bytes.substr(0, 2 * 188) +
                                  bytes.substr(std::size_t{s.first_packet} * 188,
                                               std::size_t{s.last_packet - s.first_packet + 1} * 188));
        EXPECT_THAT(fx::shell_output("ffprobe -v quiet -show_entries stream=codec_name -of csv=p=0 " + piece.string()),
                    testing::AllOf(HasSubstr("h264\n"), HasSubstr("aac\n")));
    }
    EXPECT_EQ(next, packets);
    EXPECT_NEAR(total, 12.0f, 0.5f);
}

TEST(TsSegmentCache, PacketRangesOfCachedSegments) {
    const zeri::file_format::FileIdentity file{1, 2, 3, 4, 5};
    ts::add_segments_to_cache("/vod/a.ts", file, {{10.0f, 3, 1002}, {9.5f, 1003, 2000}});
    struct Case {
        std::string path;
        std::uint16_t number;
        std::expected<ts::PacketRange, std::string> want;
    } cases[] = {
        {"/vod/a.ts", 0, ts::PacketRange{564, 188000}},
        {"/vod/a.ts", 1, ts::PacketRange{1003 * 188, 998 * 188}},
        {"/vod/a.ts", 2, std::unexpected(std::string("the segment sequence number of the request is invalid"))},
        {"/vod/a.ts", 65535, std::unexpected(std::string("the segment sequence number of the request is invalid"))},
        {"/vod/b.ts", 0, std::unexpected(std::string("can not find segments in cache"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.number));
        EXPECT_EQ(ts::get_ts_packet_range(c.path, file, c.number), c.want);
    }
    // An empty list has no segment 0; a huge last segment keeps its length past 4 GiB.
    ts::add_segments_to_cache("/vod/empty.ts", file, {});
    EXPECT_FALSE(ts::get_ts_packet_range("/vod/empty.ts", file, 0));
    ts::add_segments_to_cache("/vod/huge.ts", file, {{10.0f, 2, 0xFFFFFFFEu}});
    EXPECT_EQ(ts::get_ts_packet_range("/vod/huge.ts", file, 0),
              (ts::PacketRange{376, std::uint64_t{0xFFFFFFFDu} * 188}));

    const auto before = ts::get_segments("/vod/a.ts", file);
    ts::add_segments_to_cache("/vod/a.ts", file, {{1.0f, 5, 6}});
    EXPECT_EQ(before->size(), 2u);  // a snapshot stays whole after the entry is replaced
    EXPECT_EQ(ts::get_segments("/vod/a.ts", file)->size(), 1u);
    EXPECT_FALSE(ts::get_segments("/vod/none.ts", file));
}

TEST(TsCutter, ByteRangesOfAFileAreItsPackets) {
    const fs::path path = fx::scratch() / "ranges.ts";
    const std::string stream = fx::spaced_video(fx::pts_steps(90000, 3600, 300), 100, 30002) + std::string(77, '\0');
    fx::write_file(path, stream);
    auto file = MediaFile::open(path);
    ASSERT_TRUE(file);
    auto segments = ts::read_segments(*file, fx::kVideoPid, 2, 2000, 10000);
    ASSERT_TRUE(segments);
    const auto identity = file->identity();
    ASSERT_TRUE(identity);
    ts::add_segments_to_cache(path.string(), *identity, *segments);
    for (std::uint16_t n = 0; n < segments->size(); ++n) {
        const auto range = ts::get_ts_packet_range(path.string(), *identity, n);
        ASSERT_TRUE(range);
        // Each range starts with the segment's video PES and ends at a packet boundary.
        EXPECT_EQ(stream.substr(range->offset, 188), fx::video_start(90000 + (n == 0 ? 0 : 250 * 3600)));
        EXPECT_EQ(range->length % 188, 0u);
        EXPECT_LE(range->offset + range->length, stream.size() - 77);
    }
    const auto second = ts::get_ts_packet_range(path.string(), *identity, 1);
    EXPECT_EQ(second->offset + second->length,
              30002u * 188);
}

}  // namespace ts_segment_test
