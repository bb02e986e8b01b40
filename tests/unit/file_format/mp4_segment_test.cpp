#include "file_format/mp4/segment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

#include "file_format/mp4/avdata.h"
#include "file_format/mp4/rich_table.h"
#include "file_format/ts/writer/segment.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace mp4_segment_test {

namespace mp4 = zeri::file_format::mp4;
using zeri::file_format::MediaFile;

void fill(mp4::SampleTables& t, std::uint32_t n, std::uint32_t delta, std::uint32_t timescale) {
    t.timescale = timescale;
    if (n) t.stts = {{n, delta}};
    t.timestamps = mp4::calculate_time_stamp(t.stts);
    t.stsz.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) t.stsz[i] = {0, i, 10};
}

// 25 fps video at the timescale ffmpeg uses; `sync` numbered from 1.
mp4::Mp4Meta video(std::uint32_t n, std::vector<std::uint32_t> sync) {
    mp4::Mp4Meta m;
    fill(m, n, 512, 12800);
    m.stss = std::move(sync);
    return m;
}

std::vector<std::uint32_t> every(std::uint32_t gop, std::uint32_t n) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = 1; s <= n; s += gop) out.push_back(s);
    return out;
}

void add_audio(mp4::Mp4Meta& m, std::uint32_t n, std::uint32_t delta, std::uint32_t timescale) {
    m.audio.emplace();
    fill(*m.audio, n, delta, timescale);
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The first and last video (or audio) sample of each segment.
Ranges ranges(const std::vector<mp4::Segment>& segs, bool audio = false) {
    Ranges out;
    for (const auto& s : segs)
        out.push_back(audio ? std::pair<std::int64_t, std::int64_t>{s.first_audio_sample, s.last_audio_sample}
                            : std::pair<std::int64_t, std::int64_t>{s.first_video_sample, s.last_video_sample});
    return out;
}

TEST(Mp4Segments, CutAtSyncSamples) {
    struct Case {
        const char* name;
        mp4::Mp4Meta meta;
        std::uint32_t target_ms;
        Ranges want;
        std::vector<float> durations;
    };
    const Case cases[] = {
        {"all intra", video(60, every(1, 60)), 1000, {{0, 24}, {25, 49}, {50, 59}}, {1.0f, 1.0f, 0.4f}},
        {"1500 ms counts as 1 s", video(60, every(1, 60)), 1500, {{0, 24}, {25, 49}, {50, 59}}, {1.0f, 1.0f, 0.4f}},
        {"2500 ms counts as 2 s", video(60, every(1, 60)), 2500, {{0, 49}, {50, 59}}, {2.0f, 0.4f}},
        {"the last key frame at or before the target", video(50, every(10, 50)), 1000, {{0, 19}, {20, 39}, {40, 49}},
         {0.8f, 0.8f, 0.4f}},
        {"a key frame exactly at the target", video(60, every(25, 60)), 1000, {{0, 24}, {25, 49}, {50, 59}}, {1.0f, 1.0f, 0.4f}},
        // The group of pictures outlasts the target: the segment runs on to the next key frame.
        {"a long group of pictures", video(120, every(50, 120)), 1000, {{0, 49}, {50, 99}, {100, 119}}, {2.0f, 2.0f, 0.8f}},
        {"below 1 s, one group each", video(30, every(10, 30)), 800, {{0, 9}, {10, 19}, {20, 29}}, {0.4f, 0.4f, 0.4f}},
        {"below 1 s and all intra, one sample each", video(3, every(1, 3)), 800, {{0, 0}, {1, 1}, {2, 2}}, {0.04f, 0.04f, 0.04f}},
        {"the last sample a key frame", video(26, {1, 26}), 1000, {{0, 24}, {25, 25}}, {1.0f, 0.04f}},
        {"samples before the first key frame", video(20, {5, 15}), 800, {{4, 13}, {14, 19}}, {0.4f, 0.24f}},
        {"no key frames", video(20, {}), 1000, {}, {}},
        {"no samples", video(0, {}), 1000, {}, {}},
    };
    for (const auto& c : cases) {
        const auto segs = mp4::read_segments(c.meta, c.target_ms);
        EXPECT_EQ(ranges(segs), c.want) << c.name;
        ASSERT_EQ(segs.size(), c.durations.size()) << c.name;
        for (std::size_t i = 0; i < segs.size(); ++i) EXPECT_FLOAT_EQ(segs[i].duration, c.durations[i]) << c.name << " " << i;
        for (const auto& s : segs) {
            EXPECT_TRUE(c.meta.is_sync_sample(s.first_video_sample)) << c.name;
            EXPECT_EQ(s.first_audio_sample, 0u) << c.name;  // no audio track
            EXPECT_EQ(s.last_audio_sample, 0) << c.name;
        }
    }
}

TEST(Mp4Segments, AudioGoesToTheSegmentItStartsIn) {
    // Video segments [0, 19], [20, 39], [40, 49]: boundaries at 10240 and 20480 ticks of 12800.
    struct Case {
        const char* name;
        std::uint32_t n, delta, timescale;
        Ranges want;
    };
    const Case cases[] = {
        // audio sample 10 starts exactly on the first boundary, 20 on the second
        {"starts on the boundaries", 30, 1024, 12800, {{0, 9}, {10, 19}, {20, 29}}},
        // sample 10 runs from 10000 to 11000, across the boundary: it starts in the first segment
        {"straddles a boundary", 30, 1000, 12800, {{0, 10}, {11, 20}, {21, 29}}},
        {"another timescale", 86, 1024, 44100, {{0, 34}, {35, 68}, {69, 85}}},
        // shorter than the video: the later segments have none
        {"ends early", 5, 1024, 12800, {{0, 4}, {0, -1}, {0, -1}}},
        {"no samples", 0, 1024, 12800, {{0, -1}, {0, -1}, {0, -1}}},
        // longer than the video: the last segment takes the rest
        {"ends late", 100, 1024, 12800, {{0, 9}, {10, 19}, {20, 99}}},
    };
    for (const auto& c : cases) {
        auto meta = video(50, every(10, 50));
        add_audio(meta, c.n, c.delta, c.timescale);
        EXPECT_EQ(ranges(mp4::read_segments(meta, 1000), true), c.want) << c.name;
    }

    // Audio before the first key frame goes with the first segment.
    auto late_video = video(25, {6, 16});  // starts at 5 * 512 = 2560 ticks
    add_audio(late_video, 10, 1024, 12800);
    EXPECT_EQ(ranges(mp4::read_segments(late_video, 800), true), (Ranges{{0, 7}, {8, 9}}));
}

TEST(Mp4Segments, EverySampleFromTheFirstKeyFrameOnIsInExactlyOneSegment) {
    // Irregular key frames and targets: no sample is lost or repeated, video or audio.
    const std::vector<std::uint32_t> sync{3, 4, 9, 40, 41, 42, 97, 150, 151, 199};
    for (std::uint32_t target : {0u, 999u, 1000u, 2000u, 3000u, 10000u}) {
        auto meta = video(200, sync);
        add_audio(meta, 350, 1024, 44100);
        const auto segs = mp4::read_segments(meta, target);
        ASSERT_FALSE(segs.empty());
        std::uint32_t next_video = 2, next_audio = 0;
        for (const auto& s : segs) {
            EXPECT_EQ(s.first_video_sample, next_video) << target;
            EXPECT_LE(s.first_video_sample, s.last_video_sample) << target;
            EXPECT_TRUE(meta.is_sync_sample(s.first_video_sample)) << target;
            next_video = s.last_video_sample + 1;
            if (s.last_audio_sample >= static_cast<std::int32_t>(s.first_audio_sample)) {
                EXPECT_EQ(s.first_audio_sample, next_audio) << target;
                next_audio = static_cast<std::uint32_t>(s.last_audio_sample) + 1;
            }
        }
        EXPECT_EQ(next_video, 200u) << target;
        EXPECT_EQ(next_audio, 350u) << target;
    }
}

// A segment lasts while its pictures are shown and, when sound begins after the last of them is
// shown, until that sound ends: the sound that outlasts the video is the last segment's. Sound
// that begins while the pictures are shown and runs a frame past them, as tracks that end together
// do, leaves the durations the pictures give.
TEST(Mp4Segments, ASegmentLastsAsLongAsItsSound) {
    // 2 s of pictures at 25 fps, segments of 0.8, 0.8 and 0.4 s; AAC frames at 48 kHz.
    struct Case {
        const char* name;
        std::uint32_t frames;
        std::int32_t shown_later;  // ticks from every picture's decode time to its presentation
        std::vector<float> durations;
    };
    const Case cases[] = {
        {"the last frame begins before the pictures end", 94, 0, {0.8f, 0.8f, 0.4f}},
        {"the last frame begins as they end", 95, 0, {0.8f, 0.8f, 95 * 1024.0f / 48000 - 1.6f}},
        {"110 s of sound after them", 5250, 0, {0.8f, 0.8f, 110.4f}},
        {"the sound stops early", 20, 0, {0.8f, 0.8f, 0.4f}},
        {"shown two pictures late, the frame begins before they end", 95, 1024, {0.8f, 0.8f, 0.4f}},
        {"shown two pictures late, 110 s of sound", 5250, 1024, {0.8f, 0.8f, 110.4f - 0.08f}},
    };
    for (const auto& c : cases) {
        auto meta = video(50, every(10, 50));
        if (c.shown_later) meta.composition_offsets.assign(50, c.shown_later);
        add_audio(meta, c.frames, 1024, 48000);
        const auto segs = mp4::read_segments(meta, 1000);
        ASSERT_EQ(segs.size(), c.durations.size()) << c.name;
        for (std::size_t i = 0; i < segs.size(); ++i) EXPECT_FLOAT_EQ(segs[i].duration, c.durations[i]) << c.name << " " << i;
    }
}

// A track of 12 samples of sizes 1..12 in chunks of 5, 4 and 3 bytes apart in the file.
mp4::SampleTables chunked() {
    mp4::SampleTables t;
    fill(t, 12, 1, 1);
    for (std::uint32_t i = 0; i < 12; ++i) t.stsz[i].size = i + 1;
    t.stsc = {{1, 0, 5}, {2, 0, 4}, {3, 0, 3}};
    t.stco = {{1000}, {5000}, {90000}};
    mp4::update_stsc_sample_range(t.stsc, 3);
    mp4::update_stco_sample_range(t.stco, t.stsc);
    return t;
}

// A cut costs the TS the writer makes of it: a packet at least for each picture, while sound
// shares its PES with the rest of its picture's interval. One of many tiny pictures is refused past
// four times its bytes and 16 MiB, one whose records of its samples come to more than that and
// 64 MiB too, any cut past 512 MiB; hours of sound under a still picture are not.
TEST(Mp4Segments, ACutMayCostAFewTimesItsBytes) {
    const auto of = [](std::uint32_t n, std::uint32_t delta, std::vector<std::uint32_t> sync, std::uint32_t size) {
        mp4::Mp4Meta m;
        fill(m, n, delta, 12800);
        m.stss = std::move(sync);
        for (auto& s : m.stsz) s.size = size;
        return m;
    };
    // Two pictures of 3 KB, then `frames` AAC frames of `size` bytes at 48 kHz.
    const auto under_two_pictures = [&](std::uint32_t frames, std::uint32_t size) {
        auto m = of(2, 512, {1}, 3000);
        add_audio(m, frames, 1024, 48000);
        for (auto& s : m.audio->stsz) s.size = size;
        return m;
    };
    // A picture of 16 bytes takes a packet of 188 against 64: 16 MiB more, and the 376 bytes of the
    // program tables, hold 135,297 of them.
    struct Case {
        const char* name;
        mp4::Mp4Meta meta;
        std::string segment_error;  // the first 10 s cut's reason, "" when it passes
    };
    const Case cases[] = {
        {"pictures of 2 KB", of(500, 512, every(25, 500), 2000), ""},
        {"as many tiny samples as the bounds hold", of(135297, 512, {1}, 16), ""},
        {"one more", of(135298, 512, {1}, 16),
         "the segment 0 of 135298 samples in 2164768 bytes would come to 25436400 bytes, more than 4 times their bytes and "
         "16777216"},
        {"sound of tiny frames shares its PES", under_two_pictures(135298, 16), ""},
        {"a million sound frames of a byte", under_two_pictures(1000000, 1),
         fmt::format("the segment 0 of 1000002 samples in 1006000 bytes would keep {} bytes of records of its samples, "
                     "more than 4 times their bytes and 67108864",
                     1000002 * mp4::kSampleRecordCost)},
        {"40 min of silence", under_two_pictures(112501, 6), ""},
        {"2 h of 16 kb/s", under_two_pictures(337500, 43), ""},
        // An audiobook under its cover: 3.4 h of near-silence at 48 kHz, its TS well within four
        // times its bytes, its records of 573,750 frames not.
        {"3.4 h of near-silence", under_two_pictures(573750, 6),
         fmt::format("the segment 0 of 573752 samples in 3448500 bytes would keep {} bytes of records of its samples, "
                     "more than 4 times their bytes and 67108864",
                     573752 * mp4::kSampleRecordCost)},
        {"every sample a group, 12,800 a second", of(130000, 1, every(1, 130000), 8),
         "the segment 0 of 128000 samples in 1024000 bytes would come to 24064376 bytes, more than 4 times their bytes and "
         "16777216"},
        {"a thousand samples of 600 KB", of(1000, 512, {1}, 600000),
         "the segment 0 of 1000 samples in 600000000 bytes would come to 613256376 bytes, more than 536870912"},
    };
    for (const auto& c : cases) {
        const auto segment = mp4::check_segment_costs(c.meta, mp4::read_segments(c.meta, 10000));
        EXPECT_EQ(segment ? "" : segment.error(), c.segment_error) << c.name;
    }
    // The bound from the totals does not clear the most tiny pictures the bounds hold: that file
    // passes by the count of each of its samples.
    const auto most = of(135297, 512, {1}, 16);
    const auto segs = mp4::read_segments(most, 10000);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_GT(zeri::file_format::ts::writer::segment_size_bound(most, zeri::file_format::ts::writer::segment_totals(most, segs[0])),
              mp4::kCostPerByte * 135297 * 16 + mp4::kCostAllowance);
}

TEST(Mp4Offsets, ChunkOffsetPlusTheSizesBeforeTheSample) {
    auto t = chunked();
    auto all = t.stsz;
    mp4::update_all_sample_offset2(all, t.stco);
    const std::uint64_t want[] = {1000, 1001, 1003, 1006, 1010, 5000, 5006, 5013, 5021, 90000, 90010, 90021};
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(all[i].offset, want[i]) << i;

    // Any ascending selection gives the same offsets as the whole table.
    for (const auto& pick : std::vector<std::vector<std::uint32_t>>{{7}, {2, 3, 4, 5, 6}, {0, 4, 8, 11}, {8, 9, 10, 11}}) {
        std::vector<mp4::StszUnit> entries;
        for (auto i : pick) entries.push_back(t.stsz[i]);
        ASSERT_TRUE(mp4::update_sample_offset(entries, t.stsz, t.stco));
        for (const auto& e : entries) EXPECT_EQ(e.offset, want[e.index]) << e.index;
    }

    // A sample beyond the table is refused, not read.
    std::vector<mp4::StszUnit> beyond{{0, 12, 1}};
    EXPECT_FALSE(mp4::update_sample_offset(beyond, t.stsz, t.stco));
    EXPECT_EQ(beyond[0].offset, 0u);
}

class Mp4SampleFile : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_.resize(300 * 1024);
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i * 7 + i / 251);
        dir_.write("a.bin", bytes_);
    }
    MediaFile open() const { return std::move(*MediaFile::open(dir_.path() / "a.bin")); }
    std::string at(std::uint64_t offset, std::uint32_t size) const { return bytes_.substr(offset, size); }

    zeri::test::TempDir dir_;
    std::string bytes_;
};

TEST_F(Mp4SampleFile, ReadsEachSampleAtItsOffset) {
    // Small samples served from one window, one across its end, a large one read directly, a
    // backwards jump and an empty sample.
    const std::vector<mp4::StszUnit> entries{{100, 0, 50},          {150, 1, 3000},     {131000, 2, 200},
                                             {131072, 3, 150 * 1024}, {10, 4, 20},      {307100, 5, 0},
                                             {bytes_.size() - 10, 6, 10}};
    const auto samples = mp4::get_sample_data(open(), entries);
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*samples)[i].index, entries[i].index);
        EXPECT_EQ(std::string((*samples)[i].data.begin(), (*samples)[i].data.end()), at(entries[i].offset, entries[i].size)) << i;
    }
}

TEST_F(Mp4SampleFile, ASampleOutsideTheFileFailsTheWholeRead) {
    for (const auto& bad : {mp4::StszUnit{bytes_.size() - 10, 0, 11}, mp4::StszUnit{bytes_.size() + 1, 0, 0},
                            mp4::StszUnit{~0ull, 0, 4}, mp4::StszUnit{0, 0, 0xFFFFFFFF}}) {
        const std::vector<mp4::StszUnit> entries{{0, 0, 10}, bad};
        EXPECT_FALSE(mp4::get_sample_data(open(), entries)) << bad.offset << " " << bad.size;
    }
}

TEST_F(Mp4SampleFile, ReadsTheSamplesOfATrackByItsTables) {
    mp4::SampleTables t = chunked();
    std::vector<mp4::StszUnit> entries(t.stsz.begin() + 3, t.stsz.begin() + 7);
    const auto samples = mp4::read_samples(open(), entries, t);
    ASSERT_TRUE(samples) << samples.error();
    ASSERT_EQ(samples->size(), 4u);
    EXPECT_EQ(std::string((*samples)[1].data.begin(), (*samples)[1].data.end()), at(1010, 5));
    EXPECT_EQ(std::string((*samples)[3].data.begin(), (*samples)[3].data.end()), at(5006, 7));
    entries.push_back({0, 99, 1});
    EXPECT_FALSE(mp4::read_samples(open(), entries, t));
}

TEST(Mp4SegmentCache, HandsOutTheSamplesOfOneSegmentWithTheirRecord) {
    const std::string path = "/cache/segments/a.mp4";
    const zeri::file_format::FileIdentity file{1, 2, 3, 4, 5};
    auto gone = mp4::get_sample_list(path, file, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "can not find segments in cache");

    auto meta = video(50, every(10, 50));
    add_audio(meta, 30, 1024, 12800);
    mp4::add_meta_to_cache(path, file, meta);
    mp4::add_segments_to_cache(path, file, mp4::read_segments(meta, 1000));

    auto list = mp4::get_sample_list(path, file, 1);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->video.size(), 20u);
    EXPECT_EQ(list->video.front().index, 20u);
    EXPECT_EQ(list->video.back().index, 39u);
    ASSERT_TRUE(list->audio);
    ASSERT_EQ(list->audio->size(), 10u);
    EXPECT_EQ(list->audio->front().index, 10u);

    // The file changed since it was cut (another device, inode, size, second or nanosecond): not
    // its list any more.
    for (auto changed : {zeri::file_format::FileIdentity{9, 2, 3, 4, 5}, zeri::file_format::FileIdentity{1, 9, 3, 4, 5},
                         zeri::file_format::FileIdentity{1, 2, 9, 4, 5}, zeri::file_format::FileIdentity{1, 2, 3, 9, 5},
                         zeri::file_format::FileIdentity{1, 2, 3, 4, 9}}) {
        auto stale = mp4::get_sample_list(path, changed, 1);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), "can not find segments in cache");
        mp4::add_segments_to_cache(path, file, mp4::read_segments(meta, 1000));
        EXPECT_TRUE(mp4::get_sample_list(path, file, 1));
    }

    auto past = mp4::get_sample_list(path, file, 3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "the segment sequence number of the request is invalid");
    EXPECT_FALSE(mp4::get_sample_list(path, file, 65535));

    // A record parsed later does not change what the cached cut refers to.
    mp4::add_meta_to_cache(path, file, video(5, {1}));
    list = mp4::get_sample_list(path, file, 2);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->meta->stsz.size(), 50u);
    EXPECT_EQ(list->video.size(), 10u);

    // A segment without audio in a file with audio: an empty list.
    auto short_audio = video(50, every(10, 50));
    add_audio(short_audio, 5, 1024, 12800);
    mp4::add_meta_to_cache(path, file, short_audio);
    mp4::add_segments_to_cache(path, file, mp4::read_segments(short_audio, 1000));
    list = mp4::get_sample_list(path, file, 2);
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->audio);
    EXPECT_TRUE(list->audio->empty());

    // A file without audio: no audio list at all.
    const auto silent = video(50, every(10, 50));
    mp4::add_meta_to_cache(path, file, silent);
    mp4::add_segments_to_cache(path, file, mp4::read_segments(silent, 1000));
    list = mp4::get_sample_list(path, file, 0);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->audio);

    // Cut without a record in the cache.
    const std::string other = "/cache/segments/b.mp4";
    mp4::add_segments_to_cache(other, file, mp4::read_segments(silent, 1000));
    auto no_meta = mp4::get_sample_list(other, file, 0);
    ASSERT_FALSE(no_meta);
    EXPECT_EQ(no_meta.error(), "can not find mp4 meta info in cache");

    // A cut that does not fit its record is refused, never copied past the table.
    std::vector<mp4::Segment> wild{{1.0f, 40, 60, 0, -1}};
    mp4::add_segments_to_cache(other, file, wild, std::make_shared<const mp4::Mp4Meta>(silent));
    EXPECT_FALSE(mp4::get_sample_list(other, file, 0));
}

}  // namespace mp4_segment_test
