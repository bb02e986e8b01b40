/*
 * Feeds MP4 files built box by box through the moov parser and checks the record it returns, or
 * the exact text and code of its refusal. Most tests start from a small sound video track and
 * audio track, change one property or one box, write the bytes to a temporary file and parse that.
 * Others call the lower layers directly: the census of the tables, the child box search, the mp4a
 * and AudioSpecificConfig readers and the cache of records. The log tests need the logger set up
 * before the parse whose lines they look for, and the heap test starts its counter only once its
 * file is written and open.
 */
#include "file_format/mp4/moov.h"

#include <gtest/gtest.h>

#include <functional>

#include "file_format/mp4/codec.h"
#include "file_format/mp4/rich_table.h"
#include "file_format/mp4/segment.h"
#include "file_format/mp4/segment_census.h"
#include "support/heap_peak.h"
#include "support/mp4_boxes.h"
#include "support/process.h"
#include "unit/logger/log_fixture.h"
#include "vlive/mp4_publisher.h"

// Named, not anonymous: the test files are compiled in batches.
namespace mp4_moov_test {

namespace mp4 = zeri::file_format::mp4;
namespace box = zeri::test::mp4;
using zeri::file_format::MediaError;
using zeri::file_format::MediaFile;
using Code = MediaError::Code;
using zeri::media::common::as_bytes;

// Goes through a real file because the parser takes a MediaFile. The open file is moved into the
// parser, and the record is used after the directory object has gone. A failed open comes back as
// Code::Invalid with the text of the open.
std::expected<mp4::Mp4Meta, MediaError> parse_bytes(std::string_view bytes) {
    zeri::test::TempDir dir;
    dir.write("a.mp4", bytes);
    auto file = MediaFile::open(dir.path() / "a.mp4");
    if (!file) return std::unexpected(MediaError{Code::Invalid, file.error()});
    return mp4::parse_meta_data(std::move(*file));
}

// 25 fps video, 2 s, a key frame every 10 samples, 5 to a chunk; mono AAC at 44100 Hz.
box::TrackSpec video_track(std::uint64_t data_at = 1000) { return box::simple_track("vide", 50, 5, 100, data_at, 512, 10); }
// 86 frames of 1024 samples at 44100 Hz last 1.997 s, close to the 2 s of video. At 10 frames a
// chunk the last chunk is only partly filled, which the tests of the chunk runs rely on.
box::TrackSpec audio_track(std::uint64_t data_at = 9000) {
    auto t = box::simple_track("soun", 86, 10, 20, data_at, 1024, 0);
    t.timescale = 44100;
    return t;
}
// The frames stay 512 ticks long, so the timescale alone sets the rate: 12800 / 512 = 25 frames a
// second.
box::TrackSpec video_at(std::uint32_t timescale) {
    auto t = video_track();
    t.timescale = timescale;
    return t;
}

// The tables tell of 50 * 100 bytes of video while the media box holds 100 bytes. The parse
// accepts that for listed sizes, so tests of the tables need no real media behind them. The video
// trak comes first, which first() depends on.
std::string good_file() {
    return box::mp4_file(box::moov({box::trak(video_at(12800)), box::trak(audio_track())}), std::string(100, 'x'));
}

// The good file with its box tree edited.
std::string edited(const std::function<void(std::vector<box::Box>&)>& edit) {
    auto tree = box::parse_tree(good_file());
    // The edit works on the parsed tree and not on the bytes, so a box may grow, shrink or vanish
    // without the edit having to correct the sizes of the boxes around it.
    edit(tree);
    return box::write_tree(tree);
}

// Removes every box of a type from the tree.
void drop(std::vector<box::Box>& boxes, std::string_view type) {
    // Boxes of the type go first, with all they contain; the recursion then visits only the
    // children of those that stay. A type found in both tracks is removed from both.
    std::erase_if(boxes, [&](const box::Box& b) { return b.type == type; });
    for (auto& b : boxes) drop(b.children, type);
}

// The reference points into the caller's tree, so writing through it edits that tree. At least one
// box of the type has to be there, as front() of an empty result is undefined. In the good file a
// type that both tracks have gives the video's box.
box::Box& first(std::vector<box::Box>& tree, std::string_view type) { return *box::find_all(tree, type).front(); }

TEST(Mp4Meta, ReadsTheTracksOfAWholeFile) {
    auto meta = parse_bytes(good_file());
    ASSERT_TRUE(meta) << meta.error().text;
    EXPECT_EQ(meta->width, 160);
    EXPECT_EQ(meta->height, 120);
    EXPECT_EQ(meta->timescale, 12800u);
    EXPECT_EQ(meta->stsz.size(), 50u);
    // Entries of stsz count samples from 0, unlike the sample numbers in stss, which count from 1.
    EXPECT_EQ(meta->stsz[7].index, 7u);
    EXPECT_EQ(meta->stsz[7].size, 100u);
    EXPECT_EQ(meta->stsz[7].offset, 0u);  // filled only on demand
    ASSERT_EQ(meta->timestamps.size(), 50u);
    EXPECT_EQ(meta->timestamps[0], 0u);
    EXPECT_EQ(meta->timestamps[49], 49u * 512);
    EXPECT_TRUE(meta->composition_offsets.empty());
    EXPECT_EQ(meta->stss, (std::vector<std::uint32_t>{1, 11, 21, 31, 41}));
    // is_sync_sample takes an index from 0, the table holds numbers from 1: index 10 is sample 11,
    // a key frame, and index 11 is sample 12, which is not.
    EXPECT_TRUE(meta->is_sync_sample(10));
    EXPECT_FALSE(meta->is_sync_sample(11));
    EXPECT_EQ(meta->avc1.nal_length_size, 4);
    EXPECT_EQ(std::string(meta->avc1.sps.begin(), meta->avc1.sps.end()), box::kTestSps);
    EXPECT_EQ(std::string(meta->avc1.pps.begin(), meta->avc1.pps.end()), box::kTestPps);
    ASSERT_EQ(meta->stco.size(), 10u);
    // Chunk 3, counted from 0, follows three chunks of 5 samples of 100 bytes, hence 3 * 500 past
    // the start. It holds samples 15 to 19, both ends included.
    EXPECT_EQ(meta->stco[3].offset, 1000u + 3 * 500);
    EXPECT_EQ(meta->stco[3].first_sample, 15u);
    EXPECT_EQ(meta->stco[3].last_sample, 19u);

    ASSERT_TRUE(meta->audio);
    const auto& a = *meta->audio;
    EXPECT_EQ(a.timescale, 44100u);
    EXPECT_EQ(a.mp4a.codec, "mp4a.40.2");
    EXPECT_EQ(std::string(a.mp4a.config.begin(), a.mp4a.config.end()), box::aac_lc_config(44100, 1));
    EXPECT_EQ(a.mp4a.channel_count, 1);
    EXPECT_EQ(a.mp4a.sample_rate, 44100);
    EXPECT_EQ(a.stsz.size(), 86u);
    EXPECT_EQ(a.timestamps[85], 85u * 1024);
    // 86 samples in chunks of 10: the ninth chunk is the last full one, the tenth holds 6
    ASSERT_EQ(a.stsc.size(), 2u);
    // last_chunk counts from 1: chunks 1 to 8 of 10 samples cover samples 0 to 79, and the 6 left
    // over, 80 to 85, form a second run. The record works out the end of each run, which the
    // file's own table does not list.
    EXPECT_EQ(a.stsc[0].last_chunk, 8u);
    EXPECT_EQ(a.stsc[1].first_sample, 80u);
    EXPECT_EQ(a.stsc[1].last_sample, 85u);
    EXPECT_EQ(a.stco.back().first_sample, 80u);
    EXPECT_EQ(a.stco.back().last_sample, 85u);
}

// Where moov lies and how the top-level boxes are sized.
TEST(Mp4Meta, FindsMoovAmongTheTopLevelBoxes) {
    const std::string moov = box::moov({box::trak(video_track())});
    const std::string ftyp = box::box("ftyp", "isom" + box::be32(0));
    struct Case {
        const char* name;
        std::string file;
        const char* error;  // nullptr: parses
    };
    // A size of 0 lets the last box run to the end of the file. A size of 1 announces a 64-bit
    // size after the type, which makes the header 16 bytes long, so 15 cannot be a whole box. A
    // size that is too small or goes past the file ends the search, even where a good moov
    // follows: the parser does not hunt for the next box by its name.
    const Case cases[] = {
        {"after mdat", box::mp4_file(moov, std::string(5000, 'm')), nullptr},
        {"before mdat", box::mp4_file(moov, std::string(5000, 'm'), true), nullptr},
        {"after a 64-bit mdat", ftyp + box::large_box("mdat", std::string(70000, 'm')) + moov, nullptr},
        {"last, sized 0", ftyp + box::be32(0) + moov.substr(4), nullptr},
        {"after free space", ftyp + box::box("free", "") + moov, nullptr},
        {"empty file", "", "can not find moov"},
        {"no moov", ftyp + box::box("mdat", "abc"), "can not find moov"},
        {"ends inside a header", ftyp + "\x00\x00\x01", "can not find moov"},
        {"ends inside a 64-bit header", ftyp + box::be32(1) + "mdat" + "\x00\x00", "can not find moov"},
        {"a box of size 5", ftyp + box::be32(5) + "abcd" + moov, "can not find moov"},
        {"a box longer than the file", ftyp + box::be32(100000) + "mdat" + moov, "can not find moov"},
        {"a 64-bit size below its header", ftyp + box::be32(1) + "mdat" + box::be64(15) + moov, "can not find moov"},
        {"a 64-bit size past 2^63", ftyp + box::be32(1) + "mdat" + box::be64(~0ull) + moov, "can not find moov"},
        {"moov without trak", ftyp + box::box("moov", box::full_box("mvhd", 0, 0, std::string(96, '\0'))), "can not find trak"},
        {"empty moov", ftyp + box::box("moov", ""), "can not find trak"},
    };
    for (const auto& c : cases) {
        auto meta = parse_bytes(c.file);
        if (!c.error) {
            EXPECT_TRUE(meta) << c.name << ": " << meta.error().text;
        } else {
            ASSERT_FALSE(meta) << c.name;
            EXPECT_EQ(meta.error().text, c.error) << c.name;
            EXPECT_EQ(meta.error().code, Code::Missing) << c.name;
        }
    }
}

TEST(Mp4Meta, ATruncatedMoovIsReadAsFarAsTheFileGoesAndRefused) {
    const std::string file = box::mp4_file(box::moov({box::trak(video_track())}), "");
    // By default mp4_file puts the moov after the media, so each cut takes bytes off the end of
    // the moov. Only the refusal is checked, not its text.
    for (std::size_t cut : {file.size() - 1, file.size() - 40, file.size() - 300}) {
        auto meta = parse_bytes(file.substr(0, cut));
        EXPECT_FALSE(meta) << cut;
    }
}

// Each box the reader needs, taken away or broken, and what it says.
TEST(Mp4Meta, RefusesBrokenTracksWithTheirText) {
    using Edit = std::function<void(std::vector<box::Box>&)>;
    // The inner lambda copies the type, because the edit runs long after this call has returned.
    const auto drop_box = [](const char* type) -> Edit { return [type](auto& t) { drop(t, type); }; };
    // Puts new contents into the first box of the type, which is the video's where both tracks
    // have one. The audio track stays sound, so the refusal comes from the video alone.
    const auto set_payload = [](const char* type, std::string payload) -> Edit {
        return [type, payload](auto& t) { first(t, type).payload = payload; };
    };
    struct Case {
        const char* name;
        Edit edit;
        const char* error;
        // Rows about a damaged box leave this out. A box that is absent gives Missing, except that
        // a video track without stss has a code of its own, NoSyncTable.
        Code code = Code::Invalid;  // what callers branch on
    };
    // The counts are set against 50 samples in 10 chunks. A stsz count of 51 needs 204 bytes and
    // has 200; 11 chunk offsets need 44 and have 40. An stts of 49 samples, or runs of 6 in each
    // of 10 chunks, 60 in all, fit their boxes but contradict the other tables. The zeroed mdhd of
    // 24 bytes is long enough to be read, so it is refused for its timescale and not for its
    // length.
    const Case cases[] = {
        {"no tkhd", drop_box("tkhd"), "can not find tkhd", Code::Missing},
        {"no mdia", drop_box("mdia"), "can not find mdia", Code::Missing},
        {"no mdhd", drop_box("mdhd"), "can not find mdhd", Code::Missing},
        {"no hdlr", drop_box("hdlr"), "can not find hdlr", Code::Missing},
        {"no minf", drop_box("minf"), "can not find minf", Code::Missing},
        {"no stbl", drop_box("stbl"), "can not find stbl", Code::Missing},
        {"no stsd", drop_box("stsd"), "can not find stsd", Code::Missing},
        {"no stts", drop_box("stts"), "can not get stts from stbl", Code::Missing},
        {"no stsc", drop_box("stsc"), "can not get stsc from stbl", Code::Missing},
        {"no stsz", drop_box("stsz"), "can not get stsz from stbl", Code::Missing},
        {"no stco", drop_box("stco"), "can not get stco or co64 from stbl", Code::Missing},
        {"no stss", drop_box("stss"), "can not get stss in the video trak", Code::NoSyncTable},
        {"short tkhd", set_payload("tkhd", std::string(15, '\0')), "the tkhd box is too short"},
        {"short mdhd", set_payload("mdhd", std::string(19, '\0')), "the mdhd box is too short"},
        {"short version 1 mdhd", set_payload("mdhd", std::string(1, '\1') + std::string(30, '\0')), "the mdhd box is too short"},
        {"short hdlr", set_payload("hdlr", std::string(11, '\0')), "the hdlr box is too short"},
        {"hdlr not UTF-8", set_payload("hdlr", std::string(8, '\0') + "\xFF\xFEvi" + std::string(12, '\0')), "unknow hdlr type"},
        {"timescale 0", set_payload("mdhd", std::string(24, '\0')), "the timescale of the trak is 0"},
        {"short stsd", [](auto& t) { first(t, "stsd").head = std::string(4, '\0'); first(t, "stsd").children.clear(); },
         "the stsd box is too short"},
        {"codec fourcc not UTF-8", [](auto& t) { first(t, "avc1").type = "\xC0\x80\xC0\x80"; }, "can not parse codec Fourcc"},
        {"HEVC", [](auto& t) { first(t, "avc1").type = "hvc1"; }, "unknow codec fourcc"},
        {"mp4a in a video track",
         [](auto& t) { first(t, "stsd").children = box::parse_tree(box::mp4a_entry(1, 44100, box::esds(0x40, std::nullopt))); },
         "unknow codec fourcc"},
        {"avcC without PPS",
         [](auto& t) {
             // Keeps the 6 bytes ahead of the first SPS length, the 2 bytes of that length and the
             // SPS itself, then ends with a PPS count of 0. The box is well formed up to its end
             // and merely lists no PPS.
             auto& avcc = first(t, "avcC").payload;
             avcc = avcc.substr(0, 6 + 2 + box::kTestSps.size()) + '\0';
         },
         "can not get enconding info from avc1"},
        {"avcC cut inside its SPS", [](auto& t) { first(t, "avcC").payload.resize(9); }, "can not get enconding info from avc1"},
        {"no avcC", drop_box("avcC"), "can not get enconding info from avc1"},
        {"short mp4a", [](auto& t) { first(t, "mp4a").head.resize(20); first(t, "mp4a").children.clear(); },
         "can not get enconding info from mp4a"},
        {"esds descriptor past its box", [](auto& t) { first(t, "esds").payload[5] = '\x7F'; }, "can not get enconding info from mp4a"},
        {"stsz count past its box", set_payload("stsz", box::be32(0) + box::be32(0) + box::be32(51) + std::string(200, '\0')),
         "the stsz box is too short"},
        {"uniform stsz of more samples than the file holds", set_payload("stsz", box::be32(0) + box::be32(100) + box::be32(50)),
         "the stsz box describes more samples than the file holds"},
        {"stco count past its box", set_payload("stco", box::be32(0) + box::be32(11) + std::string(40, '\0')),
         "the stco box is too short"},
        {"ctts count past its box", [](auto& t) { first(t, "stbl").children.push_back({"ctts", "", box::be32(0) + box::be32(3), {}, false}); },
         "the ctts box is too short"},
        {"stts of fewer samples", set_payload("stts", box::be32(0) + box::be32(1) + box::be32(49) + box::be32(512)),
         "the sample tables of the trak do not agree"},
        {"stts of billions of samples", set_payload("stts", box::be32(0) + box::be32(1) + box::be32(0xFFFFFFFF) + box::be32(1)),
         "the sample tables of the trak do not agree"},
        {"runs of more samples", set_payload("stsc", box::be32(0) + box::be32(1) + box::be32(1) + box::be32(6) + box::be32(1)),
         "the sample tables of the trak do not agree"},
        {"runs not from chunk 1", set_payload("stsc", box::be32(0) + box::be32(1) + box::be32(2) + box::be32(5) + box::be32(1)),
         "the sample tables of the trak do not agree"},
        {"runs out of order",
         set_payload("stsc", box::be32(0) + box::be32(2) + box::be32(1) + box::be32(5) + box::be32(1) + box::be32(1) +
                                 box::be32(5) + box::be32(1)),
         "the sample tables of the trak do not agree"},
        {"a run of empty chunks",
         set_payload("stsc", box::be32(0) + box::be32(2) + box::be32(1) + box::be32(5) + box::be32(1) + box::be32(10) +
                                 box::be32(0) + box::be32(1)),
         "the sample tables of the trak do not agree"},
        {"a run past the chunks", set_payload("stsc", box::be32(0) + box::be32(2) + box::be32(1) + box::be32(5) + box::be32(1) +
                                                          box::be32(11) + box::be32(5) + box::be32(1)),
         "the sample tables of the trak do not agree"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy of the good file, so the damage of one row never reaches
        // the next.
        auto meta = parse_bytes(edited(c.edit));
        ASSERT_FALSE(meta) << c.name;
        EXPECT_EQ(meta.error().text, c.error) << c.name;
        EXPECT_EQ(meta.error().code, c.code) << c.name;
    }
}

// A table of one size for every sample (CBR audio is often written so) lists no sizes: it is read
// as that many samples of that size, as far as the file could hold them, each counted as 16 bytes
// at least so that their index stays within a small multiple of the file. Sound other than AAC is
// left out unread, whatever its tables say.
TEST(Mp4Meta, ReadsATableOfOneSizeForEverySample) {
    struct Case {
        const char* name;
        std::size_t track;  // 0 video, 1 audio
        std::uint32_t size;
        std::uint32_t count;
        std::size_t file_bytes;  // the media box is filled up to this size of file
        const char* error = nullptr;
        bool mp3 = false;  // the audio is MP3
    };
    // Both limits are met exactly and then missed by one byte. 50 samples of 100 bytes need 5000
    // bytes of file, and 4999 are refused. 86 samples of 2 bytes fill only 172 bytes but are
    // counted at 16 each, so 1376 pass and 1375 do not. A count of 49 passes the size check and
    // fails later, against the other tables.
    const Case cases[] = {
        {"video", 0, 100, 50, 5000},
        {"audio", 1, 40, 86, 86 * 40},
        {"two-byte samples, sixteen bytes of the file for each", 1, 2, 86, 86 * 16},
        {"a byte more than the file holds", 0, 100, 50, 4999, "the stsz box describes more samples than the file holds"},
        {"billions of samples", 1, 1, 0xFFFFFFFF, 5000, "the stsz box describes more samples than the file holds"},
        {"two-byte samples, a byte short of sixteen for each", 1, 2, 86, 86 * 16 - 1,
         "the stsz box describes too many samples of too few bytes"},
        {"another count than the other tables", 0, 100, 49, 5000, "the sample tables of the trak do not agree"},
        {"MP3 of billions of samples, left out", 1, 1, 0xFFFFFFFF, 5000, nullptr, true},
    };
    for (const auto& c : cases) {
        auto audio = audio_track();
        // Object type 0x6B is MP3, and the entry carries no decoder configuration.
        if (c.mp3) audio.entry = box::mp4a_entry(2, 44100, box::esds(0x6B, std::nullopt));
        auto tree = box::parse_tree(box::mp4_file(box::moov({box::trak(video_at(12800)), box::trak(audio)}), ""));
        // Version and flags, the size shared by all samples, then the count. With a size other
        // than 0 no list follows, so the box is 12 bytes long whatever count it claims.
        box::find_all(tree, "stsz").at(c.track)->payload = box::be32(0) + box::be32(c.size) + box::be32(c.count);
        // Measured after the stsz was replaced, since the shorter box changes the size of the
        // file. The media box is still empty here and takes up the difference, byte for byte.
        const std::size_t bare = box::write_tree(tree).size();
        ASSERT_LT(bare, c.file_bytes) << c.name;
        first(tree, "mdat").payload.append(c.file_bytes - bare, 'x');
        const std::string bytes = box::write_tree(tree);
        ASSERT_EQ(bytes.size(), c.file_bytes) << c.name;
        auto meta = parse_bytes(bytes);
        if (c.error) {
            ASSERT_FALSE(meta) << c.name;
            EXPECT_EQ(meta.error().text, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(meta) << c.name << ": " << meta.error().text;
        ASSERT_TRUE(meta->audio) << c.name;
        if (c.mp3) {
            EXPECT_EQ(meta->audio->mp4a.codec, "mp4a.6B.x") << c.name;
            EXPECT_EQ(meta->audio->timescale, 44100u) << c.name;
            // The track is still reported, with its codec and timescale, but its tables stay
            // empty. That is why a count of 0xFFFFFFFF does no harm in this row.
            EXPECT_TRUE(meta->audio->stsz.empty() && meta->audio->timestamps.empty() && meta->audio->stco.empty()) << c.name;
            EXPECT_EQ(meta->stsz.size(), 50u) << c.name;
            continue;
        }
        // The cast gives both arms of the conditional one type, so that t refers to the tables
        // inside the record. It must not outlive meta.
        const mp4::SampleTables& t = c.track == 0 ? static_cast<const mp4::SampleTables&>(*meta) : *meta->audio;
        ASSERT_EQ(t.stsz.size(), c.count) << c.name;
        for (std::uint32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(t.stsz[i].index, i) << c.name;
            EXPECT_EQ(t.stsz[i].size, c.size) << c.name;
        }
        EXPECT_EQ(t.timestamps.size(), c.count) << c.name;
    }
}

// A listed table's count stands in its header: the caller's bound judges the census of the tables
// before any is expanded, so a crafted file whose tables list a million and a half one-byte sound
// frames costs the reader its moov, not the 28 bytes a frame its record would hold. Each bound is
// its caller's own, which it would apply once the file is read: the records of the segments (VOD)
// and the entries of the plan (virtual live); a whole file passes both, its record unchanged. The
// heap is counted only where the address sanitizer's hooks are; the rest holds in every build.
TEST(Mp4Meta, ABoundJudgesTheTablesBeforeTheyAreExpanded) {
    const bool counted = zeri::test::HeapPeak::available();
    constexpr std::uint32_t kFrames = 1'500'000;
    // Two pictures of 3000 bytes, both key frames, over the frames in one chunk after them.
    auto pictures = box::simple_track("vide", 2, 2, 3000, 100, 512, 1);
    pictures.timescale = 12800;
    // The frames start at 6100, right behind the two pictures: 100 + 2 * 3000. One chunk holds all
    // of them, so the chunk tables stay tiny and the weight lies in the list of sizes, 4 bytes a
    // frame.
    auto frames = box::simple_track("soun", kFrames, kFrames, 1, 6100, 1024, 0);
    frames.timescale = 48000;
    // The media box really holds the 6000 bytes of pictures and one byte for each frame. The sizes
    // add up to what the file has, so a check against the file size alone would let it through.
    const std::string crafted =
        box::mp4_file(box::moov({box::trak(pictures), box::trak(frames)}), std::string(6000 + kFrames, 'x'));
    const std::string whole = good_file();
    // The frames told by one size: the table's own check refuses them first, with its reason.
    auto one_size_tree = box::parse_tree(crafted);
    // The list of sizes goes and the file shrinks by about 6 MB. At 16 bytes a sample the frames
    // would need 24,000,000 bytes of file, against some 1.5 million that are left.
    box::find_all(one_size_tree, "stsz").at(1)->payload = box::be32(0) + box::be32(1) + box::be32(kFrames);
    const std::string one_size = box::write_tree(one_size_tree);
    // Only the first picture a key frame: one segment.
    auto one_key_tree = box::parse_tree(crafted);
    // The table now names sample 1 alone. Segments begin at key frames, so the bound can allow for
    // 1 segment where the crafted file has 2.
    box::find_all(one_key_tree, "stss").at(0)->payload = box::be32(0) + box::be32(1) + box::be32(1);
    const std::string one_key = box::write_tree(one_key_tree);
    const std::uint64_t samples = kFrames + 2;
    // The bytes of the samples, 1,500,000 of sound and 6000 of pictures. The bound of the segments
    // measures against these, the bound of the plan against the size of the whole file.
    const std::uint64_t bytes = kFrames + 6000;
    struct Case {
        const char* name;
        const std::string* file;
        // Left as {}, there is no bound and the tables are expanded whatever they cost.
        mp4::TablesBound bound;
        std::string error;  // "" when it parses
    };
    // The expected texts are put together from the cost constants of the bounds themselves, so a
    // change of a cost does not break them. The plan also counts its 2 chunks, its 4 runs and the
    // moov without its 8 byte header, besides the samples.
    const Case cases[] = {
        {"the crafted file, unbounded: expanded", &crafted, {}, ""},
        {"the crafted file for the segments", &crafted, mp4::check_segment_records,
         fmt::format("the segments would hold {} samples, whose records of {} bytes come to more than 4 times their {} "
                     "bytes and 64 MiB for each of at most 2 segments",
                     samples, samples * mp4::kSampleRecordCost, bytes)},
        {"one key picture, for the segments", &one_key, mp4::check_segment_records,
         fmt::format("the segments would hold {} samples, whose records of {} bytes come to more than 4 times their {} "
                     "bytes and 64 MiB for each of at most 1 segment",
                     samples, samples * mp4::kSampleRecordCost, bytes)},
        {"the crafted file for a plan", &crafted, zeri::vlive::check_plan_census,
         fmt::format("the plan of {} samples would keep {} bytes, more than 4 times the file's {} bytes and 64 MiB", samples,
                     samples * zeri::vlive::kPlanEntryCost + 2 * zeri::vlive::kPlanChunkCost +
                         4 * zeri::vlive::kPlanRunCost + (box::moov({box::trak(pictures), box::trak(frames)}).size() - 8),
                     crafted.size())},
        {"the frames told by one size, for a plan", &one_size, zeri::vlive::check_plan_census,
         "the stsz box describes too many samples of too few bytes"},
        {"a whole file for the segments", &whole, mp4::check_segment_records, ""},
        {"a whole file for a plan", &whole, zeri::vlive::check_plan_census, ""},
    };
    // The record that the bounded parses of the whole file have to match.
    const auto unbounded = parse_bytes(whole);
    ASSERT_TRUE(unbounded);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zeri::test::TempDir dir;
        dir.write("a.mp4", *c.file);
        auto file = MediaFile::open(dir.path() / "a.mp4");
        ASSERT_TRUE(file);
        // Counting starts after the file has been written and opened, so that the peak belongs to
        // the parse. It is read right after the parse and the counter is dropped before the
        // checks, which may allocate too.
        std::optional<zeri::test::HeapPeak> heap;
        if (counted) heap.emplace();
        auto meta = mp4::parse_meta_data(*file, c.bound);
        const std::optional<std::int64_t> peak = heap ? std::optional(heap->peak()) : std::nullopt;
        heap.reset();
        if (!c.error.empty()) {
            // The moov read whole, and not one table of it expanded (the sizes alone: 16 bytes a frame).
            if (peak) {
                // For the crafted file this allows about 7.5 MB of file and 1 MiB more. One table
                // of sizes, at 16 bytes a frame, would take 24 MB, so expanding even that one
                // breaks the limit.
                EXPECT_LT(*peak, static_cast<std::int64_t>(c.file->size() + (1u << 20))) << "bytes at the peak";
            }
            ASSERT_FALSE(meta);
            EXPECT_EQ(meta.error().text, c.error);
            EXPECT_EQ(meta.error().code, Code::Invalid);
            continue;
        }
        ASSERT_TRUE(meta) << meta.error().text;
        // The cases point at the strings, so comparing pointers tells which file was parsed. The
        // other rows that get here use the whole file.
        if (c.file == &crafted) {
            ASSERT_TRUE(meta->audio);
            EXPECT_EQ(meta->audio->stsz.size(), kFrames);
            if (peak) {
                // 24 bytes are the 16 of a size entry and the 8 of a timestamp, 36 MB for all
                // frames. This shows that the counter does see the tables when they are expanded,
                // without which the low peaks above would prove nothing.
                EXPECT_GT(*peak, static_cast<std::int64_t>(kFrames) * 24) << "the sizes and times of the frames";
            }
        } else {
            EXPECT_EQ(meta->stsz.size(), unbounded->stsz.size());
            EXPECT_EQ(meta->timestamps, unbounded->timestamps);
            ASSERT_TRUE(meta->audio);
            EXPECT_EQ(meta->audio->timestamps, unbounded->audio->timestamps);
        }
    }
}

// The census counts what the record of a file the parse accepts holds: the last track of each kind,
// and sound only when it names AAC.
TEST(Mp4Meta, TheCensusCountsTheTracksTheRecordKeeps) {
    auto small_video = video_track();
    // 50 samples of 7 bytes make 350, against 5000 in the other video track, so the byte count
    // tells which of the two tracks the census kept.
    small_video.sizes.assign(50, 7);
    auto mp3 = audio_track();
    mp3.entry = box::mp4a_entry(2, 44100, box::esds(0x6B, std::nullopt));
    auto unconfigured = audio_track();
    // Object type 0x40 names AAC, but the entry has no configuration. Its tables are counted all
    // the same; only audio_configured turns false.
    unconfigured.entry = box::mp4a_entry(2, 44100, box::esds(0x40, std::nullopt));
    struct Case {
        const char* name;
        std::vector<std::string> traks;
        std::uint64_t video_bytes;
        std::optional<std::uint64_t> audio_samples;
        bool configured;
    };
    const Case cases[] = {
        {"video and AAC", {box::trak(video_track()), box::trak(audio_track())}, 5000, 86, true},
        {"the later video track", {box::trak(video_track()), box::trak(audio_track()), box::trak(small_video)}, 350, 86, true},
        {"MP3, whose tables are not read", {box::trak(video_track()), box::trak(mp3)}, 5000, std::nullopt, false},
        {"AAC without its configuration", {box::trak(video_track()), box::trak(unconfigured)}, 5000, 86, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string moov = box::moov(c.traks);
        // The view skips the 8 byte header of the box, since both functions take the contents of
        // the moov. It points into the string above, which has to stay alive while the view is in
        // use.
        const auto payload = as_bytes(std::string_view(moov).substr(8));
        // The census and the parse get the same bytes and the same file size, so that their counts
        // can be compared one by one.
        const auto taken = mp4::take_census(payload, 100000);
        auto meta = mp4::parse_moov(payload, 100000);
        ASSERT_TRUE(meta) << meta.error().text;
        ASSERT_TRUE(taken) << taken.error().text;
        const mp4::TableCensus& census = *taken;
        EXPECT_EQ(census.file_size, 100000u);
        EXPECT_EQ(census.video.samples, meta->stsz.size());
        EXPECT_EQ(census.video.bytes(), c.video_bytes);
        EXPECT_EQ(census.video.sync_entries, meta->stss.size());
        EXPECT_EQ(census.video.first_sync, 1u);
        // Compared as optionals, so a census that reports sound for the MP3 track fails as surely
        // as one with a wrong count.
        EXPECT_EQ(census.audio ? std::optional(census.audio->samples) : std::nullopt, c.audio_samples);
        if (census.audio) {
            EXPECT_EQ(census.audio->samples, meta->audio->stsz.size());
        }
        EXPECT_EQ(census.audio_configured, c.configured);
    }
}

using Mp4MetaLog = zeri::logger::testing::LogDirTest;

TEST_F(Mp4MetaLog, TellsOfAudioAndWarnsOfAVideoTrackWithoutSyncSamples) {
    // Has to come before the first parse, or the lines that the test looks for would not reach
    // this directory.
    zeri::logger::init_log("info", logs());
    ASSERT_TRUE(parse_bytes(good_file()));
    auto no_stss = video_track();
    // Without a value the stss box is not written at all. The parse then fails and also leaves a
    // warning in the log.
    no_stss.stss.reset();
    ASSERT_FALSE(parse_bytes(box::mp4_file(box::moov({box::trak(no_stss)}), "")));
    const std::string log = access();
    EXPECT_NE(log.find(" - INFO - zeri::file_format::mp4::moov - has audio = true"), std::string::npos) << log;
    EXPECT_NE(log.find(" - WARN - zeri::file_format::mp4::moov - can not get stss in the video trak"), std::string::npos) << log;
}

TEST_F(Mp4MetaLog, WarnsOfEditListsLeftAside) {
    zeri::logger::init_log("info", logs());
    auto video = video_at(12800);
    video.edits = {{1000, 0}, {1000, 512}};  // two edits from the media
    auto audio = audio_track();
    audio.edits = {{2000, 0, 2}};  // twice the rate
    // An edit list the reader cannot apply costs a warning and not the file: the parse still
    // succeeds.
    ASSERT_TRUE(parse_bytes(box::mp4_file(box::moov({box::trak(video), box::trak(audio)}), "")));
    const std::string log = access();
    for (const char* kind : {"video", "audio"})
        EXPECT_NE(log.find(std::string(" - WARN - zeri::file_format::mp4::moov - the edit list of the ") + kind +
                           " trak is not supported, ignored"),
                  std::string::npos)
            << log;
}

// The times of both tracks, moved so that they start where their edit lists put them: the video at
// 12800 ticks a second, 25 frames of 512; the audio at 44100, frames of 1024.
TEST(Mp4Meta, EditListsLineTheTracksUp) {
    using Edits = std::optional<std::vector<box::Edit>>;
    // Edits are a duration in thousandths of a second, a media time in the track's ticks (-1 for
    // an empty edit), then the rate and its fraction. In the ffmpeg row the video begins 1024 /
    // 12800 = 80 ms before zero and the audio 1024 / 44100 = 23.2 ms before it. Both move up until
    // the earlier one starts at 0: the video at 0, the audio at 3528 - 1024 = 2504 ticks, 3528
    // being 80 ms at 44100.
    struct Case {
        const char* name;
        Edits video, audio;
        // In the row with an empty edit and a media time the audio is the earlier one, by 1024 of
        // its ticks. Moving it to 0 moves the video by 1024 * 12800 / 44100 = 297 ticks, rounded
        // down, on top of 6400 - 1024. The start is thus 5673.
        std::uint64_t video_start, audio_start;  // the first decode time of each, in its own ticks
        bool video_ignored = false, audio_ignored = false;
        std::uint8_t version = 0;
        // A first offset of -1024 is a shift of 80 ms in the video, so the audio moves 3528 ticks
        // later to stay in step. With edit lists as well, both delays add up: 2 * 3528 - 1024 =
        // 6032.
        std::optional<std::vector<std::pair<std::uint32_t, std::int32_t>>> ctts = std::nullopt;
    } cases[] = {
        {"no edit lists", {}, {}, 0, 0},
        {"an edit from 0 on each", {{{2000, 0}}}, {{{2000, 0}}}, 0, 0},
        // two frames of B-frame delay on the video, 1024 samples of encoder delay on the audio:
        // the audio's first sample plays 80 - 23.2 ms into the video's decode times
        {"as ffmpeg writes them", {{{2000, 1024}}}, {{{2000, 1024}}}, 0, 3528 - 1024},
        {"version 1", {{{2000, 1024}}}, {{{2000, 1024}}}, 0, 3528 - 1024, false, false, 1},
        {"the audio starts half a second late", {}, {{{500, -1}, {2000, 0}}}, 0, 22050},
        {"the video starts half a second late", {{{500, -1}, {2000, 0}}}, {}, 6400, 0},
        {"an empty edit and a media time", {{{500, -1}, {2000, 1024}}}, {{{2000, 1024}}}, 6400 - 1024 + 297, 0},
        {"edits of other forms are left aside", {{{1000, 0}, {1000, 512}}}, {{{500, -1}}}, 0, 0, true, true},
        {"a media rate other than 1", {{{2000, 1024, 2}}}, {{{2000, 1024, 1, 0x8000}}}, 0, 0, true, true},
        {"an empty list", {std::vector<box::Edit>{}}, {}, 0, 0},
        // without edit lists the audio follows the video's composition shift
        {"negative composition offsets", {}, {}, 0, 3528, false, false, 0, {{{1, -1024}, {49, 0}}}},
        {"negative composition offsets and edit lists", {{{2000, 1024}}}, {{{2000, 1024}}}, 0, 2 * 3528 - 1024, false,
         false, 0, {{{1, -1024}, {49, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto video = video_at(12800);
        video.edits = c.video;
        video.elst_version = c.version;
        if (c.ctts) {
            video.ctts = c.ctts;
            video.ctts_version = 1;
        }
        auto audio = audio_track();
        audio.edits = c.audio;
        audio.elst_version = c.version;
        const auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(video), box::trak(audio)}), ""));
        ASSERT_TRUE(meta) << meta.error().text;
        ASSERT_TRUE(meta->audio);
        EXPECT_EQ(meta->timestamps.front(), c.video_start);
        // The whole track moves by one amount, so the distance from its first sample to its last
        // stays 49 frames.
        EXPECT_EQ(meta->timestamps.back(), c.video_start + 49 * 512);
        EXPECT_EQ(meta->audio->timestamps.front(), c.audio_start);
        EXPECT_EQ(meta->audio->timestamps.back(), c.audio_start + 85 * 1024);
        EXPECT_EQ(meta->edit_list_ignored, c.video_ignored);
        EXPECT_EQ(meta->audio->edit_list_ignored, c.audio_ignored);
    }
}

TEST(Mp4Meta, TakesTheLastTrackOfEachKindAndSkipsOthers) {
    // Timescale, width and sizes all differ from the first video track, so a record mixed from the
    // two would show.
    auto second = video_at(25000);
    second.sizes.assign(50, 77);
    second.width = 320;
    auto hint = box::simple_track("hint", 3, 3, 10, 0, 1, 0);
    hint.entry = box::box("rtp ", std::string(20, '\0'));
    const auto meta = parse_bytes(box::mp4_file(
        box::moov({box::trak(video_track()), box::trak(hint), box::trak(second), box::trak(audio_track())}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    EXPECT_EQ(meta->timescale, 25000u);
    EXPECT_EQ(meta->width, 320);
    EXPECT_EQ(meta->stsz[0].size, 77u);
    EXPECT_TRUE(meta->audio);

    // A track of another kind still needs its headers.
    auto bare = hint;
    // The hdlr box tells what kind a track is. Without it the reader cannot know that the track
    // may be skipped, so it refuses the file.
    bare.skip_hdlr = true;
    const auto refused = parse_bytes(box::mp4_file(box::moov({box::trak(video_track()), box::trak(bare)}), ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "can not find hdlr");
}

TEST(Mp4Meta, AudioOnlyAndVideoOnlyFiles) {
    const auto audio_only = parse_bytes(box::mp4_file(box::moov({box::trak(audio_track())}), ""));
    ASSERT_TRUE(audio_only) << audio_only.error().text;
    EXPECT_TRUE(audio_only->audio);
    // With no video track the video part of the record keeps its empty tables and a timescale of
    // 0. The parse does not fail for it, so a caller has to check for video before dividing by the
    // timescale.
    EXPECT_TRUE(audio_only->stsz.empty());
    EXPECT_TRUE(audio_only->avc1.sps.empty());
    EXPECT_EQ(audio_only->timescale, 0u);

    const auto video_only = parse_bytes(box::mp4_file(box::moov({box::trak(video_track())}), ""));
    ASSERT_TRUE(video_only) << video_only.error().text;
    EXPECT_FALSE(video_only->audio);

    // An empty track: no samples, no chunks.
    const auto empty = parse_bytes(box::mp4_file(box::moov({box::trak(box::simple_track("vide", 0, 1, 0, 0, 1, 0))}), ""));
    ASSERT_FALSE(empty);  // no stss box
    auto t = box::simple_track("vide", 0, 1, 0, 0, 1, 0);
    // An stss box that is present but lists nothing. For a video track the box itself is required,
    // while an empty list is accepted.
    t.stss.emplace();
    const auto no_samples = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(no_samples) << no_samples.error().text;
    EXPECT_TRUE(no_samples->timestamps.empty());
    EXPECT_TRUE(no_samples->stsc.empty());
}

TEST(Mp4Meta, ReadsTheTimescaleOfAVersion1Mdhd) {
    auto t = video_at(1'000'000'000);
    t.mdhd_version = 1;
    t.stts = {{50, 90'000'000}};  // decode times past 2^32 ticks
    const auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    EXPECT_EQ(meta->timescale, 1'000'000'000u);
    // 49 * 90,000,000 is 4,410,000,000, more than the 4,294,967,296 that 32 bits can count, so a
    // sum kept in 32 bits would fail here.
    EXPECT_EQ(meta->timestamps.back(), 49ull * 90'000'000);
}

TEST(Mp4Meta, TakesSixtyFourBitChunkOffsets) {
    auto t = video_track(0x1'2345'6789ull);
    t.co64 = true;
    const auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    // The offset needs 33 bits, so a reader that cut it to 32 would give 0x23456789.
    EXPECT_EQ(meta->stco[0].offset, 0x1'2345'6789ull);
    EXPECT_EQ(meta->stco[9].offset, 0x1'2345'6789ull + 9 * 500);

    // A chunk whose samples would run past 2^64 bytes: sample offsets would wrap.
    auto wrapping = video_track(~0ull - 4999);  // ten chunks of 500 bytes: the last ends at 2^64
    wrapping.co64 = true;
    const auto refused = parse_bytes(box::mp4_file(box::moov({box::trak(wrapping)}), ""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the sample tables of the trak do not agree");
    // One byte lower than the case above: the last chunk ends at 2^64 - 1, which a 64-bit offset
    // can still hold.
    auto last_byte = video_track(~0ull - 5000);  // ends on the last offset there is
    last_byte.co64 = true;
    EXPECT_TRUE(parse_bytes(box::mp4_file(box::moov({box::trak(last_byte)}), "")));
}

TEST(Mp4Meta, KeepsCompositionOffsetsOfBothVersions) {
    auto t = video_track();
    // The runs cover sample 0, samples 1 and 2, then 3 to 49. None is negative, so the shift stays
    // 0.
    t.ctts = {{1, 1024}, {2, 0}, {47, 512}};
    auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    ASSERT_EQ(meta->composition_offsets.size(), 50u);
    EXPECT_EQ(meta->composition_offset(0), 1024);
    EXPECT_EQ(meta->composition_offset(2), 0);
    EXPECT_EQ(meta->composition_offset(49), 512);
    EXPECT_EQ(meta->composition_shift, 0u);

    // Version 1, negative, and runs that fall short of the samples (the rest 0).
    t.ctts = {{1, -1024}, {2, 512}};
    // Version 1 makes the offsets signed. The shift is the size of the lowest one, 1024, the
    // amount that lifts it to 0. The runs cover samples 0 to 2, and the offsets themselves are
    // kept as the file has them.
    t.ctts_version = 1;
    meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    EXPECT_EQ(meta->composition_offset(0), -1024);
    EXPECT_EQ(meta->composition_offset(1), 512);
    EXPECT_EQ(meta->composition_offset(3), 0);
    EXPECT_EQ(meta->composition_shift, 1024u);
}

TEST(Mp4Meta, SyncSamplesAreSortedAndBoundedToTheTrack) {
    auto t = video_track();
    // Sample numbers run from 1 to 50 here, so 0, 51 and 0xFFFFFFFF are dropped. The second 21 is
    // dropped too, and the rest are sorted.
    t.stss = std::vector<std::uint32_t>{21, 0, 1, 21, 51, 11, 0xFFFFFFFF};
    const auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    EXPECT_EQ(meta->stss, (std::vector<std::uint32_t>{1, 11, 21}));
    // Index 50 would be sample 51, which the file did list but the track does not have.
    EXPECT_FALSE(meta->is_sync_sample(50));
}

TEST(Mp4Meta, ChunkRangesFollowTheRuns) {
    // 20 samples in 3 chunks: runs (1, 8) and (3, 4)
    box::TrackSpec t = box::simple_track("vide", 20, 8, 10, 100, 1, 1);
    // A run lasts until the next one begins: chunks 1 and 2 hold 8 samples each and chunk 3 holds
    // 4, which makes the 20 of the track. The offsets below have to be set along with it, as their
    // number closes the last run.
    t.stsc = {{1, 8}, {3, 4}};
    t.chunk_offsets = {100, 180, 260};
    const auto meta = parse_bytes(box::mp4_file(box::moov({box::trak(t)}), ""));
    ASSERT_TRUE(meta) << meta.error().text;
    ASSERT_EQ(meta->stco.size(), 3u);
    const std::pair<std::uint32_t, std::uint32_t> want[] = {{0, 7}, {8, 15}, {16, 19}};
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(meta->stco[c].first_sample, want[c].first) << c;
        EXPECT_EQ(meta->stco[c].last_sample, want[c].second) << c;
    }
    // Chunks count from 1 here but samples from 0: the first run ends with chunk 2, and the second
    // starts at sample 16.
    EXPECT_EQ(meta->stsc[0].last_chunk, 2u);
    EXPECT_EQ(meta->stsc[1].first_sample, 16u);
    EXPECT_EQ(meta->stsc[1].last_sample, 19u);
}

TEST(Mp4Meta, TimestampsFromOneOrManyRuns) {
    const std::vector<mp4::SttsUnit> one{{4, 10}};
    const std::vector<mp4::SttsUnit> many{{1, 10}, {2, 10}, {1, 10}};
    EXPECT_EQ(mp4::calculate_time_stamp(one), (std::vector<std::uint64_t>{0, 10, 20, 30}));
    // Runs of equal length that follow one another give the same times as one long run.
    EXPECT_EQ(mp4::calculate_time_stamp(many), mp4::calculate_time_stamp(one));
    // A run of no samples adds nothing, whatever its delta. A delta is the distance to the
    // following sample, so the third sample stands at 3 + 3 = 6 and the 5 of the last run is never
    // added.
    EXPECT_EQ(mp4::calculate_time_stamp(std::vector<mp4::SttsUnit>{{2, 3}, {0, 99}, {1, 5}}), (std::vector<std::uint64_t>{0, 3, 6}));
    EXPECT_TRUE(mp4::calculate_time_stamp(std::vector<mp4::SttsUnit>{}).empty());
}

TEST(Mp4Meta, FindsChildBoxesWithoutRunningPastThem) {
    // The boxes are 9, 10 and 11 bytes long with their headers, so they begin at 0, 9 and 19. A
    // search from 9 therefore passes over the first "aaaa" and finds the second.
    const std::string buf = box::box("aaaa", "1") + box::box("bbbb", "22") + box::box("aaaa", "333");
    const auto at = [&](std::string_view type, std::size_t start) -> std::string {
        // The start has to lie on a box boundary to be of use. One past the end of the buffer is
        // answered as not found.
        auto found = mp4::find_mp4_box(type, as_bytes(buf), start);
        return found ? std::string(found->begin(), found->end()) : "<" + found.error() + ">";
    };
    EXPECT_EQ(at("bbbb", 0), "22");
    EXPECT_EQ(at("aaaa", 0), "1");
    EXPECT_EQ(at("aaaa", 9), "333");
    EXPECT_EQ(at("cccc", 0), "<can not find the box>");
    EXPECT_EQ(at("aaaa", 1000), "<can not find the box>");
    // A size of 0 would keep the search on the same box for ever; it ends there and does not reach
    // the good box behind.
    const std::string zero = box::be32(0) + "aaaa" + box::box("bbbb", "");
    EXPECT_FALSE(mp4::find_mp4_box("bbbb", as_bytes(zero), 0));
    // Claims 9 bytes where the buffer has 8. The type matches, yet a payload reaching outside the
    // buffer must not be handed out.
    const std::string past = box::be32(9) + "aaaa";
    EXPECT_FALSE(mp4::find_mp4_box("aaaa", as_bytes(past), 0));
    // A size of 4 is less than the header. Stepping on by it would read the type as the size of
    // the next box.
    const std::string small = box::be32(4) + "aaaa" + box::box("bbbb", "");
    EXPECT_FALSE(mp4::find_mp4_box("bbbb", as_bytes(small), 0));
}

// Any mp4a entry is read; only AAC with its configuration is AAC to the publishers, and AAC by
// its codec text to the reader of its tables.
TEST(Mp4a, EsdsLengthFormsAndMissingPartsGiveTheSameKindOfEntry) {
    struct Case {
        const char* name;
        std::string children;
        std::string codec;
        std::string config;
        // Needs more than the name: the configuration has to be there and readable. A reserved
        // sampling index gives the right codec text but no usable decoder setup.
        bool aac;  // a decoder can be set up for it
        bool named = false;  // its codec text names AAC all the same
    };
    const std::string lc = box::aac_lc_config(44100, 2);
    // The codec text is the object type in hex, then the audio object type of the configuration,
    // or x where there is none. In F8 20 08 the first five bits are 31, the escape, and the next
    // six are 1, which gives 32 + 1 = 33. In 16 90 they are 2, and the next four are 13, a
    // reserved sampling index.
    const Case cases[] = {
        {"one-byte lengths", box::esds(0x40, lc, false), "mp4a.40.2", lc, true},
        {"four-byte lengths", box::esds(0x40, lc, true), "mp4a.40.2", lc, true},
        {"MPEG-2 AAC", box::esds(0x67, lc), "mp4a.67.2", lc, true},
        {"HE-AAC", box::esds(0x40, box::he_aac_config(24000, 1)), "mp4a.40.5", box::he_aac_config(24000, 1), true},
        {"escaped object type", box::esds(0x40, std::string("\xF8\x20\x08", 3)), "mp4a.40.33", std::string("\xF8\x20\x08", 3),
         true},
        {"no decoder-specific info", box::esds(0x40, std::nullopt), "mp4a.40.x", "", false, true},
        {"a reserved sampling index", box::esds(0x40, std::string("\x16\x90", 2)), "mp4a.40.2", std::string("\x16\x90", 2),
         false, true},
        {"MP3, as ffmpeg writes it", box::esds(0x6B, std::nullopt), "mp4a.6B.x", "", false},
        {"no esds", box::box("btrt", std::string(12, '\0')), "", "", false},
        {"not an ES descriptor", box::full_box("esds", 0, 0, "\x04\x00"), "", "", false},
        {"an ES descriptor without configuration", box::full_box("esds", 0, 0, std::string("\x03\x03\x00\x01\x00", 5)), "", "",
         false},
        {"ES flags with a URL",
         box::full_box("esds", 0, 0,
                       std::string("\x03\x1A\x00\x01\x40\x03url", 9) + std::string("\x04\x11\x40\x15", 4) +
                           std::string(11, '\0') + "\x05\x02" + lc),
         "mp4a.40.2", lc, true},
    };
    for (const auto& c : cases) {
        const std::string entry = box::mp4a_entry(2, 44100, c.children);
        // Only the contents of the entry are passed, without its 8 byte header. An entry without a
        // usable esds still parses; its codec and configuration are just empty.
        auto mp4a = mp4::parse_mp4a(as_bytes(std::string_view(entry).substr(8)));
        ASSERT_TRUE(mp4a) << c.name << ": " << mp4a.error();
        EXPECT_EQ(mp4a->codec, c.codec) << c.name;
        EXPECT_EQ(std::string(mp4a->config.begin(), mp4a->config.end()), c.config) << c.name;
        EXPECT_EQ(mp4a->channel_count, 2) << c.name;
        EXPECT_EQ(mp4a->sample_rate, 44100) << c.name;
        EXPECT_EQ(mp4::is_aac(*mp4a), c.aac) << c.name;
        // The wider of the two tests: whatever passes is_aac has to pass this as well, and so do
        // the rows marked as named.
        EXPECT_EQ(mp4::names_aac(*mp4a), c.aac || c.named) << c.name;
    }
}

TEST(Mp4a, ReadsAudioSpecificConfigs) {
    const auto lc = mp4::parse_audio_specific_config(as_bytes(box::aac_lc_config(48000, 2)));
    ASSERT_TRUE(lc);
    EXPECT_EQ(lc->object_type, 2);
    EXPECT_EQ(lc->core_object_type, 2);
    EXPECT_EQ(lc->sampling_index, 3);
    EXPECT_EQ(lc->sample_rate, 48000u);
    EXPECT_EQ(lc->channel_config, 2);

    const auto he = mp4::parse_audio_specific_config(as_bytes(box::he_aac_config(22050, 1)));
    ASSERT_TRUE(he);
    EXPECT_EQ(he->object_type, 5);
    EXPECT_EQ(he->core_object_type, 2);
    // For HE-AAC the core runs at half the output rate, so both are kept: index 7 is 22050 Hz for
    // the core, while sample_rate gives the 44100 Hz that come out.
    EXPECT_EQ(he->core_sampling_index, 7);
    EXPECT_EQ(he->core_sample_rate, 22050u);
    EXPECT_EQ(he->sample_rate, 44100u);

    // index 15: the rate in 24 bits (LC, 50000 Hz, stereo)
    const auto explicit_rate = mp4::parse_audio_specific_config(as_bytes(std::string("\x17\x80\x61\xA8\x10", 5)));
    ASSERT_TRUE(explicit_rate);
    EXPECT_EQ(explicit_rate->sampling_index, 15);
    EXPECT_EQ(explicit_rate->sample_rate, 50000u);
    EXPECT_EQ(explicit_rate->channel_config, 2);

    // One byte has 8 bits, and the object type and the sampling index alone take 9.
    EXPECT_FALSE(mp4::parse_audio_specific_config(as_bytes(std::string("\x12", 1))));
    EXPECT_FALSE(mp4::parse_audio_specific_config(as_bytes(std::string("\x16\x88", 2))));  // index 13 is reserved
}

TEST(Mp4MetaCache, SnapshotsOutliveTheirReplacement) {
    mp4::Mp4Meta first_meta;
    first_meta.timescale = 1;
    mp4::Mp4Meta second_meta;
    second_meta.timescale = 2;
    const std::string path = "/cache/test/a.mp4";
    // The same identity is used for both adds, so the second replaces the first because of the
    // path and not because the file changed.
    const zeri::file_format::FileIdentity file{1, 2, 3, 4, 5};
    // The cache is reached through free functions and so is shared by the whole process. The test
    // needs a path that nothing else there has stored.
    EXPECT_EQ(mp4::get_meta_from_cache(path, file), nullptr);
    mp4::add_meta_to_cache(path, file, first_meta);
    auto held = mp4::get_meta_from_cache(path, file);
    ASSERT_NE(held, nullptr);
    mp4::add_meta_to_cache(path, file, second_meta);
    // The pointer handed out earlier keeps its record: an add puts a new one in place and does not
    // write over the old, so a reader can go on using what it holds.
    EXPECT_EQ(held->timescale, 1u);
    EXPECT_EQ(mp4::get_meta_from_cache(path, file)->timescale, 2u);
    // The identity alone finds nothing; the path has to match too.
    EXPECT_EQ(mp4::get_meta_from_cache("/cache/test/b.mp4", file), nullptr);
}

}  // namespace mp4_moov_test
