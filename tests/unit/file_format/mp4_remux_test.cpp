// MP4 files made by ffmpeg, read, cut and remuxed segment by segment: ffprobe must find nothing
// to complain about in any segment, and the segments played one after another must decode to the
// very frames of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "file_format/mp4/codec.h"
#include "file_format/mp4/moov.h"
#include "file_format/mp4/rich_table.h"
#include "file_format/mp4/segment.h"
#include "file_format/ts/writer/segment.h"
#include "hls/number_text.h"
#include "hls/playlist.h"
#include "support/mp4_boxes.h"
#include "support/mp4_fixtures.h"

namespace mp4_remux_test {

namespace fs = std::filesystem;
namespace mp4 = zeri::file_format::mp4;
using zeri::file_format::MediaFile;
using zeri::test::Mp4Fixture;

struct Remuxed {
    std::vector<mp4::Segment> segments;
    std::vector<std::uint64_t> bounds;  // segment_size_at_most of each
    std::vector<fs::path> files;
    fs::path joined;
};

Remuxed remux_all(const fs::path& source, std::uint32_t segment_ms, const std::string& name) {
    Remuxed r;
    auto opened = MediaFile::open(source);
    EXPECT_TRUE(opened);
    if (!opened) return r;
    const auto identity = opened->identity();
    EXPECT_TRUE(identity);
    if (!identity) return r;
    auto meta = mp4::parse_meta_data(std::move(*opened));
    EXPECT_TRUE(meta) << (meta ? "" : meta.error().text);
    if (!meta) return r;
    r.segments = mp4::read_segments(*meta, segment_ms);
    for (const auto& seg : r.segments) r.bounds.push_back(zeri::file_format::ts::writer::segment_size_at_most(*meta, seg));
    const std::string key = source.string();
    mp4::add_meta_to_cache(key, *identity, std::move(*meta));
    mp4::add_segments_to_cache(key, *identity, r.segments);

    const fs::path dir = zeri::test::mp4_scratch_dir(name);
    r.joined = dir / "joined.ts";
    std::ofstream joined(r.joined, std::ios::binary);
    auto file = MediaFile::open(source);
    for (std::size_t n = 0; n < r.segments.size(); ++n) {
        auto list = mp4::get_sample_list(key, *identity, static_cast<std::uint16_t>(n));
        EXPECT_TRUE(list) << (list ? "" : list.error());
        if (!list) return r;
        auto body = zeri::file_format::ts::writer::remux_segment(*file, *list);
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

// The bound of a segment, counted from the tables, is what the writer makes of it to the byte.
TEST_P(Remux, EachSegmentComesToItsBound) {
    const auto r =
        remux_all(zeri::test::mp4_fixture(GetParam()), 1000, "remux_bound_" + std::to_string(static_cast<int>(GetParam())));
    ASSERT_EQ(r.files.size(), r.segments.size());
    for (std::size_t n = 0; n < r.files.size(); ++n) EXPECT_EQ(fs::file_size(r.files[n]), r.bounds[n]) << n;
}

// ffmpeg starts the video of an MP4 by an edit list at its first presentation time, two frames in
// with B-frames, and the audio after the encoder's delay: the segments keep the two as far apart
// as ffprobe finds them in the source (one 90 kHz tick of rounding for each).
TEST_P(Remux, TheTracksStartWhereTheirEditListsPutThem) {
    if (GetParam() == Mp4Fixture::VideoOnly) GTEST_SKIP() << "no audio";
    const fs::path source = zeri::test::mp4_fixture(GetParam());
    const auto r = remux_all(source, 1000, "remux_start_" + std::to_string(static_cast<int>(GetParam())));
    ASSERT_FALSE(r.files.empty());
    const auto want = zeri::test::video_start_after_audio(source.string());
    ASSERT_TRUE(want);
    const auto got = zeri::test::video_start_after_audio(r.files[0].string());
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, *want, 2.5 / 90000) << "the first segment";
    const auto joined = zeri::test::video_start_after_audio(r.joined.string());
    ASSERT_TRUE(joined);
    EXPECT_NEAR(*joined, *want, 2.5 / 90000) << "all segments";
}

mp4::Mp4Meta parsed(Mp4Fixture which) {
    auto file = MediaFile::open(zeri::test::mp4_fixture(which));
    EXPECT_TRUE(file);
    if (!file) return {};
    auto meta = mp4::parse_meta_data(std::move(*file));
    EXPECT_TRUE(meta) << (meta ? "" : meta.error().text);
    return meta ? std::move(*meta) : mp4::Mp4Meta{};
}

TEST(Mp4Fixtures, ReadAsTheyWereMade) {
    const auto plain = parsed(Mp4Fixture::Plain);
    EXPECT_EQ(plain.stsz.size(), 50u);
    EXPECT_EQ(plain.stss, (std::vector<std::uint32_t>{1, 11, 21, 31, 41}));
    EXPECT_TRUE(plain.composition_offsets.empty() || std::ranges::all_of(plain.composition_offsets, [](auto o) { return o == 0; }));
    ASSERT_TRUE(plain.audio);
    EXPECT_EQ(plain.audio->mp4a.codec, "mp4a.40.2");
    EXPECT_EQ(plain.audio->timescale, 44100u);

    const auto b = parsed(Mp4Fixture::BFrames);
    EXPECT_TRUE(std::ranges::any_of(b.composition_offsets, [](auto o) { return o > 0; }));

    // co64 carries the very offsets stco did
    const auto co64 = parsed(Mp4Fixture::Co64);
    ASSERT_EQ(co64.stco.size(), plain.stco.size());
    for (std::size_t c = 0; c < co64.stco.size(); ++c) EXPECT_EQ(co64.stco[c].offset, plain.stco[c].offset) << c;

    const auto v1 = parsed(Mp4Fixture::MdhdV1);
    EXPECT_EQ(v1.timescale, 1'000'000'000u);
    EXPECT_GT(v1.timestamps.back(), 1ull << 32);  // no wrap

    EXPECT_FALSE(parsed(Mp4Fixture::VideoOnly).audio);
    const auto first = parsed(Mp4Fixture::MoovFirst);
    EXPECT_EQ(first.stsz.size(), b.stsz.size());
    EXPECT_GT(first.stco[0].offset, b.stco[0].offset);  // mdat moved behind moov

    // A group of pictures longer than the target: each segment runs to the next key frame.
    const auto segs = mp4::read_segments(parsed(Mp4Fixture::LongGop), 1000);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].last_video_sample, 49u);
    EXPECT_FLOAT_EQ(segs[0].duration, 2.0f);
    EXPECT_EQ(segs[1].first_video_sample, 50u);
    EXPECT_EQ(segs[1].last_video_sample, 74u);
}

// The ffprobe fields of the audio stream of a file, as "key=value" lines.
std::string audio_stream(const fs::path& file) {
    return zeri::test::run_command({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                    "stream=codec_name,profile,sample_rate,channels", "-of", "default=noprint_wrappers=1",
                                    file.string()})
        .out;
}

// HE-AAC goes out as its AAC LC core (22050 Hz here), which players extend by the SBR data they
// find; the pictures stay the same and every audio frame is there once.
TEST(RemuxHeAac, AnnouncesTheCoreAndKeepsEveryFrame) {
    const fs::path source = zeri::test::mp4_fixture(Mp4Fixture::HeAac);
    // the source announces the extension rate
    EXPECT_NE(audio_stream(source).find("sample_rate=44100"), std::string::npos) << audio_stream(source);
    const auto r = remux_all(source, 1000, "remux_he_aac");
    ASSERT_GT(r.segments.size(), 1u);
    for (const auto& f : r.files) EXPECT_EQ(zeri::test::ffprobe_errors(f), "") << f;
    const std::string remuxed = audio_stream(r.joined);  // the program lists the stream again
    EXPECT_NE(remuxed.find("codec_name=aac\nprofile=LC\nsample_rate=22050\nchannels=1\n"), std::string::npos) << remuxed;
    EXPECT_EQ(remuxed.find("44100"), std::string::npos) << remuxed;
    const auto want = decoded(zeri::test::frame_hashes(source, {"-ignore_editlist", "1"}));
    const auto got = decoded(zeri::test::frame_hashes(r.joined));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_TRUE(same_frames({got[0]}, {want[0]}));
    EXPECT_EQ(got[1].size(), want[1].size());
}

// MP3 shares the mp4a entry with AAC, and ffmpeg writes its frames of one size as one stsz size
// for all: the sound, left out, is never indexed (its 2 s of frames), and the file is served as
// its pictures alone, every one of them.
TEST(RemuxMp3, LeavesTheSoundOutAndKeepsEveryPicture) {
    const auto meta = parsed(Mp4Fixture::Mp3);
    ASSERT_TRUE(meta.audio);
    EXPECT_EQ(meta.audio->mp4a.codec, "mp4a.6B.x");
    EXPECT_FALSE(mp4::is_aac(meta.audio->mp4a));
    EXPECT_EQ(meta.audio->timescale, 48000u);
    EXPECT_TRUE(meta.audio->stsz.empty());
    EXPECT_TRUE(meta.audio->timestamps.empty());
    EXPECT_EQ(meta.stsz.size(), 50u);

    const fs::path source = zeri::test::mp4_fixture(Mp4Fixture::Mp3);
    const auto r = remux_all(source, 1000, "remux_mp3");
    ASSERT_GT(r.segments.size(), 1u);
    for (const auto& f : r.files) {
        EXPECT_EQ(zeri::test::ffprobe_errors(f), "") << f;
        EXPECT_EQ(audio_stream(f), "") << f;
    }
    const auto want = decoded(zeri::test::frame_hashes(source, {"-ignore_editlist", "1"}));
    const auto got = decoded(zeri::test::frame_hashes(r.joined));
    ASSERT_EQ(want.size(), 2u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(same_frames(got, {want[0]}));
}

// AAC whose AudioSpecificConfig does not parse (a reserved sampling index here) is AAC all the
// same: its frames are read and go out described by the sample entry, 48 kHz stereo, each the
// frame the same file with its configuration whole decodes to.
TEST(RemuxUnreadableAacConfig, PlaysItsSoundByItsSampleEntry) {
    const auto meta = parsed(Mp4Fixture::UnreadableAacConfig);
    ASSERT_TRUE(meta.audio);
    EXPECT_EQ(meta.audio->mp4a.codec, "mp4a.40.2");
    EXPECT_FALSE(mp4::is_aac(meta.audio->mp4a));
    EXPECT_GT(meta.audio->stsz.size(), 90u);  // 2 s of 1024-sample frames at 48 kHz

    const fs::path source = zeri::test::mp4_fixture(Mp4Fixture::UnreadableAacConfig);
    const auto r = remux_all(source, 1000, "remux_unreadable_aac_config");
    ASSERT_GT(r.segments.size(), 1u);
    for (const auto& f : r.files) {
        EXPECT_EQ(zeri::test::ffprobe_errors(f), "") << f;
        // the program lists the stream again
        EXPECT_TRUE(audio_stream(f).starts_with("codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n"))
            << f << "\n" << audio_stream(f);
    }
    // The same file with an AudioSpecificConfig that says what the entry says.
    namespace box = zeri::test::mp4;
    std::ifstream in(source, std::ios::binary);
    auto tree = box::parse_tree(std::string(std::istreambuf_iterator<char>(in), {}));
    for (auto* esds : box::find_all(tree, "esds")) esds->payload = box::esds(0x40, box::aac_lc_config(48000, 2)).substr(8);
    const fs::path whole = zeri::test::mp4_scratch_dir("whole_aac_config") / "whole.mp4";
    std::ofstream(whole, std::ios::binary) << box::write_tree(tree);
    const auto want = decoded(zeri::test::frame_hashes(whole, {"-ignore_editlist", "1"}));
    ASSERT_EQ(want.size(), 2u);
    EXPECT_TRUE(same_frames(decoded(zeri::test::frame_hashes(r.joined)), want));
}

// A still picture over long silence: one segment of some 112,500 AAC frames of a few bytes each,
// which share their PES many to a packet. It comes to its bound, passes the checks of a cut, and
// decodes cleanly with every picture and frame of the source.
TEST(RemuxSilenceUnderTwoPictures, IsOneSegmentThatComesToItsBoundAndPlays) {
    const auto meta = parsed(Mp4Fixture::SilenceUnderTwoPictures);
    ASSERT_TRUE(meta.audio);
    EXPECT_EQ(meta.stsz.size(), 2u);
    EXPECT_GT(meta.audio->stsz.size(), 112000u);
    const auto segs = mp4::read_segments(meta, 10000);
    ASSERT_EQ(segs.size(), 1u);
    const auto within = mp4::check_segment_costs(meta, segs);
    EXPECT_TRUE(within) << (within ? "" : within.error());

    const fs::path source = zeri::test::mp4_fixture(Mp4Fixture::SilenceUnderTwoPictures);
    const auto r = remux_all(source, 10000, "remux_silence");
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(fs::file_size(r.files[0]), r.bounds[0]);
    EXPECT_EQ(zeri::test::ffprobe_errors(r.files[0]), "");
    // Every picture and frame once (ffmpeg's frame hashes give up on two pictures ahead of so much
    // sound in one file).
    const auto packets = [](const fs::path& file, const char* stream) {
        const auto out = zeri::test::run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-count_packets",
                                                  "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                                  file.string()})
                             .out;
        return out.substr(0, out.find('\n'));  // a TS lists its streams again under its program
    };
    EXPECT_EQ(packets(r.files[0], "v"), "2");
    EXPECT_EQ(packets(r.files[0], "a"), packets(source, "a"));
    EXPECT_EQ(packets(source, "a"), std::to_string(meta.audio->stsz.size()));
}

// Two pictures over the sound of a long file, as tables: 40 min of silence at 48 kHz (frames of 6
// bytes) and 2 h of 16 kb/s mono (43 bytes). What the writer makes of the one segment is what its
// bound says.
TEST(SegmentBound, SoundUnderAStillPictureComesToWhatTheWriterMakes) {
    namespace box = zeri::test::mp4;
    struct Case {
        const char* name;
        std::uint32_t frames;
        std::uint32_t size;
    };
    for (const auto& c : {Case{"40 min of silence", 112501, 6}, Case{"2 h of 16 kb/s", 337500, 43}}) {
        SCOPED_TRACE(c.name);
        mp4::Mp4Meta meta;
        meta.timescale = 12800;
        meta.stts = {{2, 512}};
        meta.timestamps = {0, 512};
        meta.stsz = {{0, 0, 3000}, {0, 1, 3000}};
        meta.stss = {1};
        meta.avc1 = {{0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE}, 4};
        auto& audio = meta.audio.emplace();
        audio.timescale = 48000;
        audio.stts = {{c.frames, 1024}};
        for (std::uint32_t i = 0; i < c.frames; ++i) {
            audio.stsz.push_back({0, i, c.size});
            audio.timestamps.push_back(std::uint64_t{i} * 1024);
        }
        audio.mp4a.codec = "mp4a.40.2";
        const std::string config = box::aac_lc_config(48000, 1);
        audio.mp4a.config.assign(config.begin(), config.end());
        audio.mp4a.channel_count = 1;
        audio.mp4a.sample_rate = 48000;

        const auto segs = mp4::read_segments(meta, 10000);
        ASSERT_EQ(segs.size(), 1u);
        const auto within = mp4::check_segment_costs(meta, segs);
        EXPECT_TRUE(within) << (within ? "" : within.error());
        // Each picture one slice behind its length; silent frames of their size.
        std::vector<mp4::Sample> video;
        for (std::uint32_t i = 0; i < 2; ++i) {
            std::vector<std::uint8_t> slice = {0, 0, 0x0B, 0xB4, 0x65};
            slice.resize(3000, 0x88);
            video.push_back({std::move(slice), i});
        }
        std::vector<mp4::Sample> frames;
        for (std::uint32_t i = 0; i < c.frames; ++i) frames.push_back({std::vector<std::uint8_t>(c.size), i});
        const auto made = zeri::file_format::ts::writer::make_segment(meta, video, std::span<const mp4::Sample>(frames));
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(zeri::file_format::ts::writer::segment_size_at_most(meta, segs[0]), made->size());
    }
}

// The bound from a segment's totals, which clears a segment without the walk of its samples, is
// never below the exact count, whatever the file; and it clears every segment of an ordinary file.
TEST(SegmentBound, TheBoundFromTheTotalsIsNeverBelowTheExactCount) {
    namespace writer = zeri::file_format::ts::writer;
    const auto check = [](const mp4::Mp4Meta& meta, std::uint32_t segment_ms, bool ordinary, const std::string& name) {
        const auto segs = mp4::read_segments(meta, segment_ms);
        EXPECT_FALSE(segs.empty()) << name;
        for (std::size_t n = 0; n < segs.size(); ++n) {
            const auto totals = writer::segment_totals(meta, segs[n]);
            const std::uint64_t bound = writer::segment_size_bound(meta, totals);
            const std::uint64_t exact = writer::segment_size_at_most(meta, segs[n]);
            EXPECT_GE(bound, exact) << name << " " << segment_ms << " " << n;
            if (bound < exact) return;  // the first such segment of a file tells
            if (ordinary) {
                EXPECT_LE(bound, mp4::kCostPerByte * (totals.picture_bytes + totals.frame_bytes) + mp4::kCostAllowance)
                    << name << " " << segment_ms << " " << n;
            }
        }
    };
    struct Made {
        Mp4Fixture fixture;
        bool ordinary;
    };
    for (const auto& [fixture, ordinary] :
         {Made{Mp4Fixture::Plain, true}, Made{Mp4Fixture::BFrames, true}, Made{Mp4Fixture::LongGop, true},
          Made{Mp4Fixture::VideoOnly, true}, Made{Mp4Fixture::MdhdV1, true}, Made{Mp4Fixture::HeAac, true},
          Made{Mp4Fixture::Co64, true}, Made{Mp4Fixture::MoovFirst, true}, Made{Mp4Fixture::Mp3, true},
          Made{Mp4Fixture::UnreadableAacConfig, true}, Made{Mp4Fixture::SilenceUnderTwoPictures, true},
          Made{Mp4Fixture::LongSound, true}, Made{Mp4Fixture::TinyVideo, false}, Made{Mp4Fixture::TinyGroups, false}}) {
        const auto meta = parsed(fixture);
        for (std::uint32_t ms : {1000u, 10000u}) check(meta, ms, ordinary, std::to_string(static_cast<int>(fixture)));
    }

    // Tables: every NAL length size, pictures of no bytes and of many, sound frames of no bytes and
    // of so many that a PES holds a few.
    struct Tables {
        const char* name;
        std::uint8_t nal_length_size;
        std::uint32_t picture, frame;
    };
    for (const auto& t : {Tables{"lengths of one byte", 1, 5000, 300}, Tables{"of two", 2, 5000, 300},
                          Tables{"of three", 3, 1, 0}, Tables{"empty pictures", 4, 0, 8000},
                          Tables{"full sound PES", 2, 70000, 8184}}) {
        mp4::Mp4Meta meta;
        meta.timescale = 12800;
        meta.stts = {{300, 512}};
        meta.timestamps = mp4::calculate_time_stamp(meta.stts);
        for (std::uint32_t i = 0; i < 300; ++i) meta.stsz.push_back({0, i, t.picture + i % 7});
        meta.stss = {1, 26, 51, 151, 299};
        meta.avc1 = {{0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE}, t.nal_length_size};
        auto& audio = meta.audio.emplace();
        audio.timescale = 48000;
        audio.stts = {{600, 1024}};
        audio.timestamps = mp4::calculate_time_stamp(audio.stts);
        for (std::uint32_t i = 0; i < 600; ++i) audio.stsz.push_back({0, i, t.frame});
        for (std::uint32_t ms : {1000u, 10000u}) check(meta, ms, false, t.name);
    }

    // Generated: key pictures of a second each, so that each is a segment of its own, their sizes
    // running through every remainder of a packet's 184 bytes, for every NAL length size and
    // parameter sets short and long. Some PES of each shape then ends in a packet that holds one
    // byte, where the bound has nothing to spare: every byte of a picture's PES header and of its
    // parameter sets must be counted. No sound, whose PES could make up for a byte missed.
    struct Sets {
        std::size_t sps, pps;
    };
    for (std::uint8_t length = 1; length <= 4; ++length) {
        for (const auto& [sps, pps] : {Sets{4, 2}, Sets{27, 6}, Sets{190, 75}}) {
            constexpr std::uint32_t kPictures = 4 * 184;
            mp4::Mp4Meta meta;
            meta.timescale = 12800;
            meta.stts = {{kPictures, 12800}};
            meta.timestamps = mp4::calculate_time_stamp(meta.stts);
            for (std::uint32_t i = 0; i < kPictures; ++i) {
                meta.stsz.push_back({0, i, i});
                meta.stss.push_back(i + 1);
            }
            std::vector<std::uint8_t> sps_bytes(sps, 0x42), pps_bytes(pps, 0xCE);
            sps_bytes[0] = 0x67;
            pps_bytes[0] = 0x68;
            meta.avc1 = {sps_bytes, pps_bytes, length};
            ASSERT_EQ(mp4::read_segments(meta, 1000).size(), kPictures);
            check(meta, 1000, false, fmt::format("NAL length size {}, parameter sets of {} and {} bytes", length, sps, pps));
        }
    }
}

// The playlist of a file states how long each segment plays, its sound included, and a target
// duration that no segment's rounds above; by ffprobe's measure of the source, the durations add
// up to the longer track. The cover-shaped file is one segment of twenty minutes of sound, the
// long-sound one's last segment holds the minute of sound after its pictures, and a file whose
// tracks end together lasts as long as its pictures.
TEST(Mp4Playlist, SegmentsLastAsLongAsTheirSound) {
    struct Case {
        Mp4Fixture fixture;
        std::uint32_t segment_ms;
        const char* longer;  // the stream the durations add up to
        double within;       // seconds: an audio frame, or the pictures' start after the sound's
    };
    const Case cases[] = {
        {Mp4Fixture::SilenceUnderTwoPictures, 10000, "a", 1024.0 / 96000},
        {Mp4Fixture::LongSound, 1000, "a", 1024.0 / 44100},
        {Mp4Fixture::Plain, 1000, "v", 1e-6},
        {Mp4Fixture::BFrames, 1000, "v", 1e-6},
    };
    for (const auto& c : cases) {
        const fs::path source = zeri::test::mp4_fixture(c.fixture);
        SCOPED_TRACE(source.filename().string());
        std::vector<float> durations;
        for (const auto& seg : mp4::read_segments(parsed(c.fixture), c.segment_ms)) durations.push_back(seg.duration);
        ASSERT_FALSE(durations.empty());
        double sum = 0;
        for (float d : durations) sum += d;
        EXPECT_NEAR(sum, zeri::test::stream_seconds(source, c.longer), c.within);

        const std::string playlist = zeri::hls::make_playlist("", 3, c.segment_ms, durations, "");
        const long longest = std::lround(*std::ranges::max_element(durations));
        EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:" + std::to_string(std::max<long>(longest, c.segment_ms / 1000)) + "\r\n"),
                  std::string::npos)
            << playlist;
        EXPECT_NE(playlist.find("#EXTINF:" + zeri::hls::number_text(durations.back()) + ","), std::string::npos) << playlist;
    }
    // The long sound's pictures cut as ever, at a key frame every 0.4 s; the last segment holds
    // the sound after them.
    const auto segs = mp4::read_segments(parsed(Mp4Fixture::LongSound), 1000);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_FLOAT_EQ(segs[0].duration, 0.8f);
    EXPECT_FLOAT_EQ(segs[1].duration, 0.8f);
    EXPECT_GT(segs[2].duration, 58.4f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Remux,
                         ::testing::Values(Mp4Fixture::Plain, Mp4Fixture::BFrames, Mp4Fixture::LongGop, Mp4Fixture::VideoOnly,
                                           Mp4Fixture::MdhdV1, Mp4Fixture::Co64, Mp4Fixture::MoovFirst));

}  // namespace mp4_remux_test
