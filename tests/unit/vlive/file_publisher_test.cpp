// The arithmetic of the file publishers: pacing, the TS timeline across files and passes, AAC
// frame times, the plan checks of a running push and the MP4 file checks before a push.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/heap_peak.h"
#include "support/mp4_boxes.h"
#include "support/mp4_fixtures.h"
#include "support/process.h"
#include "vlive/file_publisher.h"
#include "vlive/mp4_publisher.h"
#include "vlive/registry.h"
#include "vlive/ts_publisher.h"

namespace file_publisher_test {

using namespace zeri::vlive;
namespace mp4 = zeri::file_format::mp4;

TEST(FilePublisher, PacingSleepsTenMsShortOfTheFrameWhenItIsAtLeast21MsAhead) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {-500, 0}, {0, 0}, {20, 0}, {21, 11}, {40, 30}, {1000, 990},
    };
    for (const auto& [lead, sleep] : cases) EXPECT_EQ(pacing_sleep_ms(lead), sleep) << lead;
}

TEST(FilePublisher, AacFrameTimes) {
    struct Case {
        std::uint64_t pes_ms;
        std::size_t k;
        std::uint32_t rate;
        std::uint64_t ms;
    };
    const Case cases[] = {
        {0, 0, 44100, 0}, {0, 1, 44100, 23}, {100, 2, 44100, 146}, {0, 3, 48000, 64}, {0, 1, 16000, 64},
        {0, 1, 0, 23},  // no known rate: 44.1 kHz
    };
    for (const auto& c : cases) EXPECT_EQ(aac_frame_ms(c.pes_ms, c.k, c.rate), c.ms) << c.k << " at " << c.rate;
}

TEST(FilePublisher, TsTimelineKeepsEveryStreamRisingAcrossFiles) {
    // Two passes over a file whose times begin at 1.4 s (90 kHz): video every 40 ms from 1.48 s,
    // audio every 64 ms from 1.4 s, the video PES durations learnt as they come.
    TsTimeline t;
    std::vector<std::uint64_t> sent[2];
    for (int pass = 0; pass < 2; ++pass) {
        t.begin_file(126000);
        for (int i = 0; i < 10; ++i) {
            sent[0].push_back(t.stamp(0, t.to_ms(133200 + i * 3600), 40));
            sent[1].push_back(t.stamp(1, t.to_ms(126000 + i * 5760), 64));
        }
    }
    EXPECT_EQ(sent[0].front(), 80u);  // audio and video keep their distance
    EXPECT_EQ(sent[1].front(), 0u);
    // The second pass starts past the end of the longer stream: audio's 576 + 64 ms.
    EXPECT_EQ(sent[1][10], 640u);
    EXPECT_EQ(sent[0][10], 720u);
    for (int s = 0; s < 2; ++s)
        for (std::size_t i = 1; i < sent[s].size(); ++i) EXPECT_GT(sent[s][i], sent[s][i - 1]) << s << " at " << i;
}

TEST(FilePublisher, TsTimelineClampsWhatFallsBehind) {
    struct Case {
        const char* name;
        std::uint64_t base;
        std::vector<std::uint64_t> times;  // 90 kHz, video
        std::vector<std::uint64_t> sent;
    };
    const Case cases[] = {
        {"a reordered PES repeats the last timestamp, no wrap", 0, {0, 3600, 1800, 7200}, {0, 40, 40, 80}},
        {"before the file's first time: its start", 9000, {0, 9000, 12600}, {0, 0, 40}},
        {"times past 32 bits of 90 kHz", 0x1FFFFFFFF - 3600, {0x1FFFFFFFF - 3600, 0x1FFFFFFFF}, {0, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TsTimeline t;
        t.begin_file(c.base);
        std::vector<std::uint64_t> got;
        for (auto time : c.times) got.push_back(t.stamp(0, t.to_ms(time), 0));
        EXPECT_EQ(got, c.sent);
    }
    // A file that yields one message with no known length still moves the next file on.
    TsTimeline t;
    t.begin_file(0);
    EXPECT_EQ(t.stamp(0, t.to_ms(0), 0), 0u);
    t.begin_file(0);
    EXPECT_EQ(t.stamp(0, t.to_ms(0), 0), 1u);
}

// PES times as read, one stream or both: where each lands and the jumps that are breaks.
TEST(FilePublisher, TsTimelineTakesBreaksOutOfAStreamsTimes) {
    constexpr std::uint64_t kFlip = (std::uint64_t{1} << 32) | (std::uint64_t{1} << 31);  // ~19.9 h
    constexpr std::uint64_t kTop = std::uint64_t{1} << 33;
    constexpr std::uint64_t kHour = 90ull * 3600 * 1000;
    // Read the short way round the 33-bit counter: 6.6 h back.
    constexpr std::int64_t kFlipMs = -23860929;
    struct Step {
        int stream;
        std::uint64_t time;  // 90 kHz
        std::uint64_t ms;
        std::int64_t jump_ms = 0;
    };
    struct Case {
        const char* name;
        std::uint64_t base;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"two high bits of one PES flipped: out and back, the pace kept",
         0,
         {{0, 0, 0}, {0, 3600, 40}, {0, 7200, 80}, {0, 10800 + kFlip, 120, kFlipMs}, {0, 14400, 160, -kFlipMs},
          {0, 18000, 200}}},
        {"the other stream goes its own way",
         0,
         {{0, 0, 0}, {1, 0, 0}, {0, 3600, 40}, {1, 5760, 64}, {0, 7200, 80}, {1, 11520 + kFlip, 128, kFlipMs},
          {0, 10800, 120}, {1, 17280, 192, -kFlipMs}, {0, 14400, 160}}},
        {"a lasting jump forwards: on from the expected time",
         0,
         {{0, 0, 0}, {0, 3600, 40}, {0, 3600 + kHour, 80, 3599960}, {0, 7200 + kHour, 120}}},
        {"a lasting jump backwards", 9000000, {{0, 9000000, 0}, {0, 9003600, 40}, {0, 0, 80, -100080}, {0, 3600, 120}}},
        {"the 33-bit counter wraps without a break", kTop - 3600, {{0, kTop - 3600, 0}, {0, 0, 40}, {0, 3600, 80}}},
        {"within 5 s of where it was due: kept",
         0,
         {{0, 0, 0}, {0, 3600, 40}, {0, 3600 + 441000, 4940}, {0, 448200, 4980}}},
        {"a small step back is no break", 0, {{0, 0, 0}, {0, 3600, 40}, {0, 1800, 20}, {0, 7200, 80}}},
        {"a stream's first time far after the file's start",
         0,
         {{0, 0, 0}, {1, kHour, 0, 3600 * 1000}, {1, kHour + 5760, 64}}},
        {"a first time before the file's start: its start", 9000, {{0, 0, 0}, {0, 9000, 0}, {0, 12600, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TsTimeline t;
        t.begin_file(c.base);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const auto placed = t.place(step.stream, step.time);
            EXPECT_EQ(placed.ms, step.ms) << i;
            EXPECT_EQ(placed.jump_ms, step.jump_ms) << i;
        }
    }
}

// What a TS file holds in its order, as (stream, ms) pairs; what goes out, and when each frame goes:
// the number of frames pushed before it was handed out (the end of the file hands out the rest).
TEST(FilePublisher, TsInterleavePutsBothStreamsInTimeOrder) {
    struct Step {
        int stream;
        std::uint64_t at;
    };
    struct Out {
        int stream;
        std::uint64_t at;
        std::size_t after;  // frames pushed when it went out
    };
    struct Case {
        const char* name;
        bool video, audio;
        std::vector<Step> in;
        std::vector<Out> out;
    };
    const Case cases[] = {
        {"audio PES behind the video of its time",
         true, true,
         {{0, 0}, {0, 40}, {0, 80}, {1, 0}, {1, 23}, {1, 46}, {1, 70}, {1, 93}, {0, 120}},
         {{0, 0, 4}, {1, 0, 4}, {1, 23, 5}, {0, 40, 6}, {1, 46, 6}, {1, 70, 7}, {0, 80, 8}, {1, 93, 9}, {0, 120, 9}}},
        {"video only: nothing waits", true, false, {{0, 0}, {0, 40}}, {{0, 0, 1}, {0, 40, 2}}},
        {"audio only: nothing waits", false, true, {{1, 0}, {1, 23}}, {{1, 0, 1}, {1, 23, 2}}},
        {"a stream that stays away holds the other for the window only",
         true, true,
         {{0, 0}, {0, 1000}, {0, 2000}, {0, 2001}, {0, 2040}},
         {{0, 0, 4}, {0, 1000, 5}, {0, 2000, 5}, {0, 2001, 5}, {0, 2040, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TsInterleave order(c.video, c.audio, 2000);
        std::vector<Out> out;
        auto take = [&](bool drain, std::size_t pushed) {
            while (auto item = order.pop(drain))
                out.push_back({static_cast<int>(item->frame.index()), item->at, pushed});
        };
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            const auto& step = c.in[i];
            if (step.stream == 0) order.push(step.at, zeri::rtmp::VideoFrame{});
            else order.push(step.at, TsFrame(std::in_place_index<1>));
            take(false, i + 1);
        }
        take(true, c.in.size());
        EXPECT_TRUE(order.empty());
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].stream, c.out[i].stream) << i;
            EXPECT_EQ(out[i].at, c.out[i].at) << i;
            EXPECT_EQ(out[i].after, c.out[i].after) << i;
        }
    }
}

class PlanChecks : public ::testing::Test {
protected:
    void SetUp() override { VLIVE_PLAN_LIST().clear(); }
    void TearDown() override { VLIVE_PLAN_LIST().clear(); }
};

TEST_F(PlanChecks, StateOfARunningPlan) {
    VLIVE_PLAN_LIST().insert("live/one", {VPlan{"a", 0, std::nullopt, "/m", {"x.ts"}, false, std::nullopt},
                                          VPlan{"b", 0, std::nullopt, "/m", {"x.ts"}, false, 5000}});
    struct Case {
        const char* key;
        const char* id;
        std::uint64_t started_ms;
        PlanState state;
    };
    const Case cases[] = {
        {"live/one", "a", 1000, PlanState::Live},
        {"live/one", "b", 5001, PlanState::Live},      // edited before the push began
        {"live/one", "b", 5000, PlanState::Changed},   // at the same millisecond: changed
        {"live/one", "b", 4000, PlanState::Changed},
        {"live/one", "c", 1000, PlanState::Gone},
        {"live/two", "a", 1000, PlanState::Gone},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_state(c.key, c.id, c.started_ms), c.state) << c.key << " " << c.id;
}

mp4::Mp4Meta meta_with(std::vector<std::uint32_t> sizes, std::uint64_t chunk_offset) {
    mp4::Mp4Meta meta;
    meta.timescale = 1000;
    meta.avc1.sps = {0x67, 0x64, 0x00, 0x1F};
    meta.avc1.pps = {0x68};
    for (std::uint32_t i = 0; i < sizes.size(); ++i) {
        meta.stsz.push_back({.index = i, .size = sizes[i]});
        meta.timestamps.push_back(i * 40);
    }
    meta.stts = {{static_cast<std::uint32_t>(sizes.size()), 40}};
    meta.stco = {{.offset = chunk_offset, .first_sample = 0, .last_sample = static_cast<std::uint32_t>(sizes.size() - 1)}};
    return meta;
}

TEST(Mp4Checks, SamplesMustLieInsideTheFile) {
    struct Case {
        const char* name;
        mp4::Mp4Meta meta;
        std::uint64_t file_size;
        bool ok;
    };
    auto no_sps = meta_with({10}, 0);
    no_sps.avc1.sps = {0x67, 0x64};
    auto huge = meta_with({10, 0xFFFFFFFF}, 100);
    auto wrapping = meta_with({10}, 0xFFFFFFFFFFFFFFF0);
    const Case cases[] = {
        {"all inside", meta_with({10, 20, 30}, 100), 160, true},
        {"the last byte outside", meta_with({10, 20, 30}, 100), 159, false},
        {"a size beyond the file", huge, 1000, false},
        {"an offset near 2^64", wrapping, 1000, false},
        {"no video samples", mp4::Mp4Meta{}, 1000, false},
        {"an SPS without profile bytes", no_sps, 1000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_mp4_samples(c.meta, c.file_size).has_value(), c.ok) << c.name;

    const auto plan = plan_mp4_samples(meta_with({10, 20, 30}, 100), 160);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->pass_ms, 120u);  // three samples of 40 ms
    EXPECT_EQ(plan->samples.at(2).offset, 130u);
}

// The plan keeps an entry for every sample of the file, however its groups of pictures fall: it
// may come to four times the file's bytes and 64 MiB, and to 1 GiB at most. Sound under a still
// picture and a day of pictures and sound are planned; millions of tiny samples are not. A sample
// is charged 64 bytes, a chunk 16, a run 20 and the moov its bytes: an hour of 30 fps video with
// 48 kHz AAC comes to 20.0 MB in chunks of fifteen pictures, where the cap holds 53.7 h (14.9 M
// samples), and to 26.3 MB as ffmpeg writes it, a chunk for each picture and for its sound, where
// the cap holds 40.8 h (11.3 M samples): the hours below, counted as the files of
// APlanPeaksAtNoMoreThanItsCharge hold them ten minutes at a time.
TEST(Mp4Checks, APlanKeepsLittleMoreThanItsFile) {
    const std::uint64_t allowance_holds = kPlanCostAllowance / kPlanEntryCost;  // in a file of no bytes
    const std::uint64_t most = kMaxPlanCost / kPlanEntryCost;
    struct Case {
        const char* name;
        PlanCounts counts;
        std::uint64_t file_size;
        std::string error;  // "" when it passes
    };
    const Case cases[] = {
        {"two pictures over 40 min of silence", {112503}, 693079, ""},
        {"two pictures over 2 h of 16 kb/s", {337502}, 14600000, ""},
        {"a day at 25 fps with 48 kHz sound", {6210000}, 21600000000, ""},
        {"as many as the allowance holds", {allowance_holds}, 0, ""},
        {"one more", {allowance_holds + 1}, 0,
         fmt::format("the plan of {} samples would keep {} bytes, more than 4 times the file's 0 bytes and 64 MiB",
                     allowance_holds + 1, (allowance_holds + 1) * kPlanEntryCost)},
        {"4.19 M samples of 16 bytes, their sizes listed", {4194304, 1, 2, 16777316}, 67108864 + 16777316 + 4096, ""},
        {"10 M samples of 8 bytes, their sizes listed", {10000000, 1, 2, 40000100}, 80000000 + 40000100 + 4096,
         "the plan of 10000000 samples would keep 680000156 bytes, more than 4 times the file's 120004196 bytes and 64 MiB"},
        {"53 h of 2 Mb/s in chunks of fifteen pictures", {14667750, 770514, 5, 108619578}, 53 * 3600 * 250000ull, ""},
        {"54 h of them", {14944500, 785052, 5, 110669004}, 54 * 3600 * 250000ull,
         "the plan of 14944500 samples of the file would come to 1079677936 bytes, more than 1073741824"},
        {"40 h of 2 Mb/s as ffmpeg writes them", {11088000, 8639520, 3822240, 128726880}, 40 * 3600 * 250000ull, ""},
        {"41 h of them", {11365200, 8855508, 3917796, 131945052}, 41 * 3600 * 250000ull,
         "the plan of 11365200 samples of the file would come to 1079361900 bytes, more than 1073741824"},
        {"as many as the cap holds", {most}, 1ull << 40, ""},
        {"one more in a file of a TiB", {most + 1}, 1ull << 40,
         fmt::format("the plan of {} samples of the file would come to {} bytes, more than 1073741824", most + 1,
                     (most + 1) * kPlanEntryCost)},
    };
    for (const auto& c : cases) {
        const auto within = check_plan_cost(c.counts, c.file_size);
        EXPECT_EQ(within ? "" : within.error(), c.error) << c.name;
    }
    // Checked before anything is made of the file: its one chunk and its one run of durations too.
    auto tiny = meta_with(std::vector<std::uint32_t>(allowance_holds + 1, 16), 0);
    const auto refused = plan_mp4_samples(tiny, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("the plan of {} samples would keep {} bytes, more than 4 times the file's 0 bytes and 64 MiB",
                          allowance_holds + 1, (allowance_holds + 1) * kPlanEntryCost + kPlanChunkCost + kPlanRunCost));
}

namespace box = zeri::test::mp4;

constexpr std::uint32_t kPictures = 18000;  // 10 min at 30 fps
constexpr std::uint32_t kFrames = 28125;    // 10 min of 1024-sample frames at 48 kHz

// Ten minutes of pictures with composition offsets, a chunk each half second, and of sound in
// chunks of 23 frames.
std::string fifteen_pictures_a_chunk() {
    auto video = box::simple_track("vide", kPictures, 15, 20, 100, 3000, 30);
    video.timescale = 90000;
    video.ctts.emplace();
    for (std::uint32_t i = 0; i < kPictures; ++i) video.ctts->push_back({1, i % 2 ? 0 : 3000});
    auto audio = box::simple_track("soun", kFrames, 23, 4, 100 + 20 * kPictures, 1024, 0);
    audio.timescale = 48000;
    return box::mp4_file(box::moov({box::trak(video), box::trak(audio)}), std::string(100 + 20 * kPictures + 4 * kFrames, 'x'));
}

// The same ten minutes with every table at its largest a sample: each picture a chunk and a sync
// sample, with a duration and a composition offset of its own; the sound in chunks of one and two
// frames by turns, each chunk a run.
std::string every_table_full() {
    auto video = box::simple_track("vide", kPictures, 1, 20, 100, 3000, 1);
    video.timescale = 90000;
    video.stts.clear();
    video.ctts.emplace();
    for (std::uint32_t i = 0; i < kPictures; ++i) {
        video.stts.push_back({1, i % 2 ? 3001 : 2999});
        video.ctts->push_back({1, static_cast<std::int32_t>(i % 2 ? 0 : 3000)});
    }
    auto audio = box::simple_track("soun", kFrames, 1, 4, 0, 1024, 0);
    audio.timescale = 48000;
    audio.stsc.clear();
    audio.chunk_offsets.clear();
    std::uint64_t at = 100 + 20 * kPictures;
    for (std::uint32_t chunk = 1, i = 0; i < kFrames; ++chunk) {
        const std::uint32_t n = std::min<std::uint32_t>(chunk % 2 ? 1 : 2, kFrames - i);
        audio.stsc.push_back({chunk, n});
        audio.chunk_offsets.push_back(at);
        at += 4 * n;
        i += n;
    }
    return box::mp4_file(box::moov({box::trak(video), box::trak(audio)}), std::string(100 + 20 * kPictures + 4 * kFrames, 'x'));
}

// Ten minutes of 30 fps pictures with B-frames and 48 kHz AAC as ffmpeg writes them: a chunk for
// each picture and one for the sound since the last, whose frames a chunk vary, a run each. Ten
// seconds encoded, then copied over and over.
std::filesystem::path a_picture_a_chunk() {
    const auto dir = zeri::test::mp4_scratch_dir("a_picture_a_chunk");
    const auto ten = dir / "ten.mp4";
    const auto out = dir / "a.mp4";
    auto made = zeri::test::run_command(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=10", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-preset", "veryfast", "-threads", "1", "-bf", "2", "-g", "60", "-c:a", "aac", "-ac", "1", "-b:a", "32k",
         ten.string()});
    if (made.status == 0)
        made = zeri::test::run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "59", "-i", ten.string(),
                                        "-c", "copy", out.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
}

// A plan is charged what its making holds at its most: the record and the plan, made straight
// from the record in one list (no copy of the tables, no list grown or merged from two), and the
// moov while the record is made. Each file is read and planned as a channel does. What the record
// and the plan keep is counted in every build; the peak where the heap's blocks can be counted.
TEST(Mp4Checks, APlanPeaksAtNoMoreThanItsCharge) {
    zeri::test::TempDir dir;
    dir.write("fifteen.mp4", fifteen_pictures_a_chunk());
    dir.write("full.mp4", every_table_full());
    struct Case {
        const char* name;
        const char* key;  // of the figures recorded
        std::filesystem::path path;
        std::uint32_t pictures_a_chunk;
    };
    const Case cases[] = {
        {"fifteen pictures a chunk", "fifteen_a_chunk", dir.path() / "fifteen.mp4", 15},
        {"a picture a chunk, as ffmpeg writes it", "ffmpeg", a_picture_a_chunk(), 1},
        {"every table at its largest a sample", "every_table_full", dir.path() / "full.mp4", 1},
    };
    for (const auto& [name, key, path, pictures_a_chunk] : cases) {
        SCOPED_TRACE(name);
        auto file = zeri::file_format::MediaFile::open(path);
        ASSERT_TRUE(file);
        std::optional<mp4::TableCensus> census;
        const mp4::TablesBound bound = [&](const mp4::TableCensus& taken) {
            census = taken;
            return check_plan_census(taken);
        };
        std::optional<zeri::test::HeapPeak> heap;
        if (zeri::test::HeapPeak::available()) heap.emplace();
        auto meta = mp4::parse_meta_data(*file, bound);
        ASSERT_TRUE(meta) << meta.error().text;
        auto plan = plan_mp4_samples(*meta, *file->size());
        ASSERT_TRUE(plan) << plan.error();
        const std::int64_t peak = heap ? heap->peak() : 0;
        heap.reset();
        ASSERT_TRUE(census);
        // The file is laid out as said (ffmpeg puts a second picture in its first chunk).
        EXPECT_LE(meta->stsz.size(), meta->stco.size() * pictures_a_chunk + 1);

        // The census counts what the record holds, and the plan has an entry for each sample.
        const PlanCounts counted = plan_counts(*census);
        const PlanCounts kept = plan_counts(*meta);
        EXPECT_EQ(counted.samples, kept.samples);
        EXPECT_EQ(counted.chunks, kept.chunks);
        EXPECT_EQ(counted.runs, kept.runs);
        EXPECT_EQ(plan->samples.size(), kept.samples);
        const double samples = static_cast<double>(kept.samples);
        const std::uint64_t held = mp4::heap_bytes(*meta) + mp4::heap_bytes(plan->samples);
        EXPECT_LE(held, plan_charge(kept)) << held / samples << " bytes a sample kept, charged "
                                           << plan_charge(kept) / samples;
        if (peak > 0) {
            EXPECT_LE(static_cast<std::uint64_t>(peak), plan_charge(counted))
                << peak / samples << " bytes a sample at the peak, charged " << plan_charge(counted) / samples;
        }
        RecordProperty(fmt::format("{}_charged_bytes_per_sample", key), fmt::format("{:.1f}", plan_charge(counted) / samples));
        RecordProperty(fmt::format("{}_kept_bytes_per_sample", key), fmt::format("{:.1f}", held / samples));
        if (peak > 0) RecordProperty(fmt::format("{}_peak_bytes_per_sample", key), fmt::format("{:.1f}", peak / samples));
    }
}

}  // namespace file_publisher_test
