/*
 * Checks how a transport stream is searched for its PAT, PMT and first video packet, and for the
 * description of its H.264 video and AAC audio. Streams are mostly built as strings of 188-byte
 * packets, so a packet's index follows from its place in the sum. They go through psi_of or
 * meta_of, which put a memory source in front of the parser, while other tests open real files,
 * some written by ffmpeg. Where the result alone cannot show how far a search went or why it
 * ended, the captured log is examined as well. The cache of found tables and the functions for a
 * single PMT or PES are also called directly.
 */
#include "file_format/ts/meta.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ts_meta_test {

namespace fs = std::filesystem;
namespace fx = zeri::test::ts;
namespace ts = zeri::file_format::ts;
using testing::HasSubstr;
using testing::Not;
using zeri::file_format::MediaFile;
using zeri::media::common::as_bytes;

// Shorter input leaves zero bytes at the end of the packet, and longer input is cut at the
// packet's size.
ts::Packet to_packet(std::string_view bytes) {
    ts::Packet p{};
    std::memcpy(p.data(), bytes.data(), std::min(bytes.size(), p.size()));
    return p;
}

// The default limit is high enough that the short streams here end for other reasons; a test of
// the limit passes its own.
std::optional<ts::PsiScan> psi_of(const std::string& stream, std::uint32_t max = 20000) {
    ts::MemorySource source(as_bytes(stream));
    return ts::parse_psi(source, max, 0);
}

// The default PAT has to name the PID on which kPmt is sent. A test that moves the PMT gives the
// new PID to both builders.
const std::string kPat = fx::pat_packet();
// Stream type 0x1B is H.264 and 0x0F is AAC in ADTS frames.
const std::string kPmt = fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x0F, fx::kAudioPid}});

TEST(TsPsi, PatPmtAndTheFirstVideoStart) {
    const std::string stream = kPat + kPmt + fx::video_start(0) + fx::filler() + fx::video_start(3600);
    const auto found = psi_of(stream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->video_pid, fx::kVideoPid);
    // Indexes start at 0: the PAT is packet 0, the PMT 1 and the first video start 2.
    EXPECT_EQ(found->first_video_packet, 2u);
    // The tables are kept as whole packets, not as parsed fields.
    EXPECT_EQ(found->psi.pat, to_packet(kPat));
    EXPECT_EQ(found->psi.pmt, to_packet(kPmt));
    // Everything is found with the third packet; the limit is tested after completeness.
    EXPECT_FALSE(psi_of(stream, 2));
    EXPECT_TRUE(psi_of(stream, 3));
    EXPECT_FALSE(psi_of(stream, 0));
}

TEST(TsPsi, WhatTheSearchPassesOverAndWhatEndsIt) {
    const std::string video = fx::video_start(0);
    struct Case {
        const char* what;
        std::string stream;
        // Empty where the search must find nothing. The index counts packets of all PIDs,
        // passed-over ones too: in the continuation case the order is stray, PAT, stray, PMT,
        // filler, video, so the video is packet 5.
        std::optional<std::pair<std::uint16_t, std::uint32_t>> want;  // video PID, first video packet
    } cases[] = {
        {"H.264 then H.265: the last one", kPat + fx::pmt_packet({{0x1B, 0x100}, {0x24, 0x200}}) + fx::video_start(0, 0x100) +
                                               fx::video_start(0, 0x200),
         std::pair<std::uint16_t, std::uint32_t>{0x200, 3}},
        {"H.265 alone", kPat + fx::pmt_packet({{0x24, 0x300}}) + fx::video_start(0, 0x300),
         std::pair<std::uint16_t, std::uint32_t>{0x300, 2}},
        {"SDT first, as ffmpeg writes it", fx::packet(0x11, true, "sdt") + kPat + kPmt + video,
         std::pair<std::uint16_t, std::uint32_t>{fx::kVideoPid, 3}},
        {"continuation packets are passed over",
         fx::packet(0, false, "x") + kPat + fx::packet(fx::kPmtPid, false, "x") + kPmt + fx::filler() + video,
         std::pair<std::uint16_t, std::uint32_t>{fx::kVideoPid, 5}},
        {"a second PAT and PMT change nothing",
         kPat + kPmt + fx::pat_packet(0x1001) + fx::pmt_packet({{0x1B, 0x222}}) + video,
         std::pair<std::uint16_t, std::uint32_t>{fx::kVideoPid, 4}},
        {"video before the PMT is not the first", video + kPat + kPmt + video,
         std::pair<std::uint16_t, std::uint32_t>{fx::kVideoPid, 3}},
        {"a PMT on PID 0x11 is never found", fx::pat_packet(0x11) + fx::pmt_packet({{0x1B, 0x100}}, 0x11) + video, {}},
        {"audio only", kPat + fx::pmt_packet({{0x0F, fx::kAudioPid}}) + fx::packet(fx::kAudioPid, true, "a"), {}},
        {"no PAT", kPmt + video + video, {}},
        {"a damaged packet before the PSI is complete", kPat + kPmt + std::string(188, 'x') + video, {}},
        {"a PES that is not a video start still marks it", kPat + kPmt + fx::packet(fx::kVideoPid, true, "x"),
         std::pair<std::uint16_t, std::uint32_t>{fx::kVideoPid, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = psi_of(c.stream);
        // Stops the test on a mismatch, so *c.want below is read only when it holds a value.
        ASSERT_EQ(found.has_value(), c.want.has_value());
        if (found) {
            EXPECT_EQ(std::pair(found->video_pid, found->first_video_packet), *c.want);
        }
    }
}

TEST(TsPsi, WarningsOfAFileThatEndsOrBreaks) {
    fx::LogCapture log;
    std::string no_video = kPat + fx::pmt_packet({{0x0F, fx::kAudioPid}});
    // Two packets are there already, so counting from 2 to 99 makes exactly 100. The read at index
    // 100 then gets 0 bytes, as the first expected warning says.
    for (int i = 2; i < 100; ++i) no_video += fx::packet(fx::kAudioPid, i % 10 == 0, "a");
    EXPECT_FALSE(psi_of(no_video));
    EXPECT_FALSE(psi_of(kPat + kPmt + std::string(188, 'x') + fx::video_start(0)));
    // A packet cut to 100 bytes: the warning gives the number of bytes that were read, unlike the
    // 0 at a clean end.
    EXPECT_FALSE(psi_of(kPat + kPmt + fx::filler().substr(0, 100)));
    // One capture spans the three searches, so their warnings are all in this text.
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::meta - meet exception at packet index 100 : size = 0\n"));
    EXPECT_THAT(text, HasSubstr("meet invalid ts packet header at index 2 ,It's first byte is not 0x47\n"));
    EXPECT_THAT(text, HasSubstr("meet exception at packet index 2 : size = 100\n"));
}

TEST(TsPsi, FromAFileWithItsModificationTime) {
    const fs::path path = fx::scratch() / "psi.ts";
    fx::write_file(path, kPat + kPmt + fx::video_start(0));
    // Set after the write, which would move the time again, and before the file is opened. Whole
    // seconds make the comparison below exact.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    auto file = MediaFile::open(path);
    ASSERT_TRUE(file);
    const auto found = ts::parse_psi(*file, 20000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->psi.modified_time, 1700000000u);
    EXPECT_EQ(found->first_video_packet, 2u);

    // ffmpeg's own files.
    for (auto kind : {fx::Media::VideoAudio, fx::Media::VideoOnly, fx::Media::HevcAudio}) {
        auto real = MediaFile::open(fx::ffmpeg_ts(kind));
        ASSERT_TRUE(real);
        const auto psi = ts::parse_psi(*real, 20000);
        ASSERT_TRUE(psi);
        EXPECT_EQ(psi->video_pid, 0x100);
        // PID 0 is the PAT's by the standard. The PMT's PID is compared with the one the PAT
        // names, so the test does not depend on the number ffmpeg picks.
        EXPECT_EQ(ts::pid_of(psi->psi.pat), 0);
        EXPECT_EQ(ts::pid_of(psi->psi.pmt), ts::pmt_pid_of(psi->psi.pat));
    }
    auto audio = MediaFile::open(fx::ffmpeg_ts(fx::Media::AudioOnly));
    ASSERT_TRUE(audio);
    // Without a video stream the search cannot complete, even though both tables are there.
    EXPECT_FALSE(ts::parse_psi(*audio, 20000));
}

// Damaged lengths in a PMT must neither lead a read out of the 188 bytes nor lose the entries that
// came before the damage.
TEST(TsPsi, PmtEntriesStayInsideThePacket) {
    // Packet byte `at` set to `value`: PMT section bytes t[k] are packet bytes 5 + k.
    auto patch = [](std::string pmt, std::initializer_list<std::pair<std::size_t, char>> bytes) {
        for (auto [at, value] : bytes) pmt[at] = value;
        return pmt;
    };
    // The section length is in bytes 6 and 7, the program info length in 15 and 16. The entries
    // follow at 17 and 22, 5 bytes each, and the last 4 bytes of the section are its CRC.
    const std::string two = fx::pmt_packet({{0x1B, 0x100}, {0x0F, 0x101}});
    struct Case {
        const char* what;
        std::string pmt;
        // A program info length of 5 skips the entry at 17 and leaves the one at 22. A descriptor
        // length of 0xc8 = 200 leads from 22 to 222, past the packet, but its own entry counts.
        // Section length 0x16 = 22 ends the entries at t[21], one byte before the second entry
        // would be complete.
        std::vector<ts::PmtStream> want;
    } cases[] = {
        {"descriptors are stepped over", fx::pmt_packet({{0x1B, 0x100, 6}, {0x0F, 0x101, 3}, {0x06, 0x102}}),
         {{0x1B, 0x100}, {0x0F, 0x101}, {0x06, 0x102}}},
        {"no entries", fx::pmt_packet({}), {}},
        {"a program info loop is stepped over", patch(two, {{15, '\xf0'}, {16, '\x05'}}), {{0x0F, 0x101}}},
        // Section length 4095 and descriptors that lead past the packet: the walk ends there.
        {"descriptors past the packet", patch(two, {{6, '\xbf'}, {7, '\xff'}, {20, '\xf0'}, {21, '\xc8'}}),
         {{0x1B, 0x100}}},
        {"a section shorter than its fixed fields", patch(two, {{7, '\x05'}}), {}},
        {"the last entry must end before the section's last 4 bytes", patch(two, {{7, '\x16'}}), {{0x1B, 0x100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ts::pmt_streams(to_packet(c.pmt)), c.want);
    }
    // Entries up to the packet's last byte: the one that would reach past it is not read.
    std::string full = patch(fx::pmt_packet({{0x1B, 0x100}}), {{6, '\xbf'}, {7, '\xff'}});
    // Fills the packet with entries without descriptors, so that each begins right behind the one
    // before. The length 5 is passed because the text holds zero bytes.
    for (std::size_t at = 22; at + 5 <= full.size(); at += 5) full.replace(at, 5, "\x1b\xe1\x00\xf0\x00", 5);
    const auto streams = ts::pmt_streams(to_packet(full));
    // From byte 17 there is room for (188 - 17) / 5 = 34 whole entries; the last ends at byte 186
    // and one byte is left over.
    EXPECT_EQ(streams.size(), 34u);
    EXPECT_EQ(streams.back(), (ts::PmtStream{0x1B, 0x100}));
}

// An entry is found by the path and the file's identity together, and a second add under the same
// key replaces the first.
TEST(TsPsi, CacheHandsOutSnapshots) {
    const zeri::file_format::FileIdentity file{1, 2, 3, 4, 5};
    ts::Psi a;
    a.modified_time = 1;
    ts::add_psi_to_cache("/data/vod/a.ts", file, a);
    const auto first = ts::get_psi("/data/vod/a.ts", file);
    ASSERT_TRUE(first);
    a.modified_time = 2;
    ts::add_psi_to_cache("/data/vod/a.ts", file, a);
    EXPECT_EQ(first->modified_time, 1u);  // still whole after the entry was replaced
    // A new lookup sees the replacement, while the result taken earlier keeps its own values.
    EXPECT_EQ(ts::get_psi("/data/vod/a.ts", file)->modified_time, 2u);
    // The same identity under another path is not a match.
    EXPECT_FALSE(ts::get_psi("/data/vod/b.ts", file));
    EXPECT_FALSE(ts::get_psi("/data/vod//a.ts", file));  // the path as the caller built it
}

// ---- metadata

std::optional<ts::MetaData> meta_of(const std::string& stream) {
    // The source reads the caller's string, which therefore has to live until the parser returns.
    ts::MemorySource source(as_bytes(stream));
    return ts::parse_meta_data(source);
}

// Puts a 4-byte start code before each unit. The explicit length keeps the zero bytes, at which a
// plain C string would end.
std::string annexb(std::initializer_list<std::string> units) {
    std::string out;
    for (const auto& u : units) out += std::string("\0\0\0\1", 4) + u;
    return out;
}

// Macroblocks are 16 pixels wide and high, so this SPS describes 10 * 16 = 160 by 8 * 16 = 128.
const std::string kSps = fx::make_sps({.profile_idc = 66, .width_mbs = 10, .height_map_units = 8});
const std::string kPps = "\x68\xce\x38\x80";
// Bytes 50 80 hold profile 1, which is object type 2, sampling index 4 for 44100 Hz and 2
// channels. The text is added separately because its a would be read as a further hex digit of
// \xfc.
const std::string kAdts = std::string("\xff\xf1\x50\x80\x02\x1f\xfc", 7) + "aac";

// The file kinds differ in which streams they carry; a stream that is absent or cannot be
// described must leave its part of the result empty.
TEST(TsMeta, FilesWrittenByFfmpeg) {
    fx::LogCapture log;
    struct Case {
        fx::Media kind;
        bool video, audio;
    } cases[] = {
        {fx::Media::VideoAudio, true, true},
        {fx::Media::VideoOnly, true, false},
        {fx::Media::AudioOnly, false, true},
        {fx::Media::HevcAudio, false, true},  // H.265 is collected but never described
    };
    for (const auto& c : cases) {
        const fs::path path = fx::ffmpeg_ts(c.kind);
        SCOPED_TRACE(path.filename().string());
        auto file = MediaFile::open(path);
        ASSERT_TRUE(file);
        // The parser takes the file over, so file must not be used after this line.
        const auto meta = ts::parse_meta_data(std::move(*file));
        ASSERT_TRUE(meta);
        ASSERT_EQ(meta->video.has_value(), c.video);
        ASSERT_EQ(meta->audio.has_value(), c.audio);
        if (c.video) {
            const auto& v = *meta->video;
            EXPECT_EQ(v.codec_name, "H264");
            EXPECT_EQ(v.width, 160);
            EXPECT_EQ(v.height, 120);
            EXPECT_EQ(v.clock_rate, 90000u);
            EXPECT_EQ(v.pid, 0x100);
            ASSERT_GE(v.sps.size(), 4u);
            // The low 5 bits of a unit's first byte are its type: 7 is an SPS, 8 a PPS and 6 an
            // SEI. Units are kept with this byte and without a start code.
            EXPECT_EQ(v.sps[0] & 0x1F, 7);
            ASSERT_FALSE(v.pps.empty());
            EXPECT_EQ(v.pps[0] & 0x1F, 8);
            ASSERT_TRUE(v.sei);  // x264 writes its settings into an SEI of the first picture
            EXPECT_EQ((*v.sei)[0] & 0x1F, 6);
            // These fields stay empty when the description comes from a transport stream.
            EXPECT_TRUE(v.payload_type.empty() && v.sprop_parameter_sets.empty());
        }
        if (c.audio) {
            const auto& a = *meta->audio;
            EXPECT_EQ(a.codec_name, "AAC");
            EXPECT_EQ(a.clock_rate, 16000u);
            EXPECT_EQ(a.channels, 1);
            EXPECT_EQ(a.object_type, 2);
            // Type 2 in 5 bits, index 8 for 16000 Hz in 4 and 1 channel in 4 give 00010 1000 0001
            // 000, which is 14 08. The log line below shows the same bytes in decimal, 20 and 8.
            EXPECT_EQ(a.audio_specific_config, (std::vector<std::uint8_t>{0x14, 0x08}));
            // The streams are numbered from 0x100 in these files, so audio comes second only where
            // there is video.
            EXPECT_EQ(a.pid, c.kind == fx::Media::AudioOnly ? 0x100 : 0x101);
            EXPECT_TRUE(a.config.empty());
        }
    }
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("INFO - zeri::file_format::ts::meta - find h264 video,pid =256\n"));
    EXPECT_THAT(text, HasSubstr("find h265 video,pid =256\n"));
    EXPECT_THAT(text, HasSubstr("find audio,pid =257\n"));
    EXPECT_THAT(text, HasSubstr("calculate video width and height : 160 , 120\n"));
    EXPECT_THAT(text, HasSubstr(" - get Audio Info : audio_object_type = 2, sample_rate = 16000,channel_count = 1,"
                                "audio_specific_config = [20, 8]\n"));
    EXPECT_THAT(text, HasSubstr("success get meta data\n"));
    EXPECT_THAT(text, HasSubstr("get meta data over\n"));
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::meta - can not get the meta data of h265 video,pid =256"));
    // Of all the streams in the four files, only the H.265 one may be reported as not described.
    EXPECT_THAT(text, Not(HasSubstr("can not get the meta data of h264")));
    EXPECT_THAT(text, Not(HasSubstr("can not get the meta data of audio")));
}

TEST(TsMeta, EachDescriptionNeedsOneWholePes) {
    const std::string pmt = kPmt;
    // One PES with a delimiter, both parameter sets, an SEI and a slice, so the tests can see
    // which units are kept.
    const std::string video_pes = fx::video_start(0, fx::kVideoPid, annexb({"\x09\xf0", kSps, kPps, "\x06\x05\x01", "\x65\x88"}));
    const std::string audio_pes = fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 0) + kAdts);
    struct Case {
        const char* what;
        // A PES is closed only by the next packet with a start flag on the same PID. That is why a
        // case which expects a description repeats audio_pes or adds another video_start, whose
        // own content does not matter.
        std::string stream;
        bool video, audio;
    } cases[] = {
        {"a PES is examined at the next start packet of its PID", kPat + pmt + video_pes + audio_pes, false, false},
        {"both found", kPat + pmt + video_pes + audio_pes + fx::video_start(3600) + audio_pes, true, true},
        // The SPS in one packet, the PPS in the continuation packet of the same PES.
        {"a PES over two packets",
         kPat + pmt + fx::video_start(0, fx::kVideoPid, annexb({kSps})) + fx::packet(fx::kVideoPid, false, annexb({kPps})) +
             fx::video_start(3600),
         true, false},
        {"SPS without PPS", kPat + pmt + fx::video_start(0, fx::kVideoPid, annexb({kSps})) + fx::video_start(3600), false,
         false},
        {"the PMT before the PAT is not read", pmt + kPat + video_pes + fx::video_start(1) + audio_pes + audio_pes, false,
         false},
        {"a PAT without its start flag still counts",
         fx::packet(0, false, std::string(kPat).substr(4)) + pmt + video_pes + fx::video_start(1), true, false},
        {"a bad ADTS header is retried at the next start",
         kPat + pmt + fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 0) + "\xfe\xf1\x50\x80\x02\x1f\xfc") + audio_pes +
             audio_pes,
         false, true},
        {"fewer than 7 ADTS bytes are not examined",
         kPat + pmt + fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 0) + "\xff\xf1", 167) +
             fx::packet(fx::kAudioPid, true, ""),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto meta = meta_of(c.stream);
        EXPECT_EQ(meta && meta->video, c.video);
        EXPECT_EQ(meta && meta->audio, c.audio);
        // With nothing described, the whole result is empty, not a MetaData with two empty parts.
        if (!c.video && !c.audio) {
            EXPECT_FALSE(meta);
        }
    }
    // The units as found: AUD dropped, the SEI kept, the size from the SPS.
    const auto meta = meta_of(kPat + pmt + video_pes + fx::video_start(3600));
    ASSERT_TRUE(meta && meta->video);
    EXPECT_EQ(std::string(meta->video->sps.begin(), meta->video->sps.end()), kSps);
    EXPECT_EQ(std::string(meta->video->pps.begin(), meta->video->pps.end()), kPps);
    EXPECT_EQ(meta->video->sei, (std::vector<std::uint8_t>{0x06, 0x05, 0x01}));
    EXPECT_EQ(meta->video->width, 160);
    EXPECT_EQ(meta->video->height, 128);
}

TEST(TsMeta, OnlyTheFirstTwentyThousandPacketsAreRead) {
    fx::LogCapture log;
    // Both parameter sets are in this one PES, so the next video start is all that is needed for a
    // description.
    const std::string video_pes = fx::video_start(0, fx::kVideoPid, annexb({kSps, kPps}));
    std::string stream = kPat + fx::pmt_packet({{0x1B, fx::kVideoPid}}) + video_pes;
    // Three packets are there already, so stream ends up with 19,999 packets, indexes 0 to 19998.
    // What is appended first becomes packet 19999, the last one that is read.
    for (int i = 3; i < 19999; ++i) stream += fx::filler();
    std::string late = stream + fx::filler() + fx::video_start(3600);  // the second start is packet 20000
    EXPECT_FALSE(meta_of(late));
    std::string in_time = stream + fx::video_start(3600);  // packet 19999
    ASSERT_TRUE(meta_of(in_time));
    EXPECT_TRUE(meta_of(in_time)->video);
    // The warning comes from the late stream and names the limit, as the search ended there and
    // not at the end of the data.
    EXPECT_THAT(log.text(), HasSubstr("WARN - zeri::file_format::ts::meta - can not get the meta data of h264 video,pid "
                                      "=256 in the first 20000 packets\n"));
}

// A picture of a large file can span thousands of packets, and ffmpeg puts several AAC frames
// into one PES: the second start of a stream comes well past the first few hundred packets.
TEST(TsMeta, TheSearchGoesOnUntilEveryListedStreamIsFound) {
    const std::string video_pes = fx::video_start(0, fx::kVideoPid, annexb({kSps, kPps}));
    const std::string audio_pes = fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 0) + kAdts);
    const std::string video_only = fx::pmt_packet({{0x1B, fx::kVideoPid}});
    // Pads the stream to up_to packets, so the next packet added has exactly that index. A stream
    // that is already longer comes back unchanged.
    auto fill = [](std::string stream, std::size_t up_to) {
        while (stream.size() < up_to * fx::kPacket) stream += fx::filler();
        return stream;
    };
    // Serves as a marker: reading it logs a warning, so the log shows whether the search had
    // stopped before it.
    const std::string damaged(188, 'x');
    struct Case {
        const char* what;
        std::string stream;
        bool video, audio;
        // True only where the PMT lists audio that is never sent, which keeps the search going.
        // With the PMT behind 600 packets, an empty list of streams must not count as all found,
        // or the video would be missed.
        bool read_past_found;  // whether the damaged packet at the end was reached
    } cases[] = {
        {"a first picture over 1,400 packets", fill(kPat + video_only + video_pes, 1420) + fx::video_start(3600) + damaged,
         true, false, false},
        {"one audio start among the first 500 packets",
         fill(fill(kPat + kPmt + video_pes + fx::video_start(3600), 394) + audio_pes, 800) + audio_pes + damaged, true,
         true, false},
        {"the audio the PMT lists is waited for", fill(kPat + kPmt + video_pes + fx::video_start(3600), 900) + damaged,
         true, false, true},
        {"a stream of another kind is not waited for",
         kPat + fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x06, 0x102}}) + video_pes + fx::video_start(3600) + damaged, true,
         false, false},
        {"nothing before the PMT is taken as found", fill(kPat, 600) + video_only + video_pes + fx::video_start(3600) + damaged,
         true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each case, so that a warning from an earlier one cannot be taken for this
        // one's.
        fx::LogCapture log;
        const auto meta = meta_of(c.stream);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->video.has_value(), c.video);
        EXPECT_EQ(meta->audio.has_value(), c.audio);
        EXPECT_EQ(log.text().find("meet invalid ts packet header") != std::string::npos, c.read_past_found);
    }
}

// The warnings give the number of packets that were really read when a file ends before the limit.
TEST(TsMeta, EachListedStreamLeftUndescribedIsNamed) {
    fx::LogCapture log;
    const std::string video_pes = fx::video_start(0, fx::kVideoPid, annexb({kSps, kPps}));
    // Audio listed but never sent; the file ends at packet 4.
    const auto meta = meta_of(kPat + kPmt + video_pes + fx::video_start(3600));
    ASSERT_TRUE(meta);
    // The missing audio costs only its own part; the video is still returned.
    EXPECT_TRUE(meta->video);
    // H.265 is collected but never described; AAC that never makes a whole PES.
    EXPECT_FALSE(meta_of(kPat + fx::pmt_packet({{0x24, 0x200}, {0x0F, 0x201}}) + fx::video_start(0, 0x200) +
                         fx::video_start(1, 0x200) + fx::packet(0x201, true, fx::pes_header(0xC0, 0) + kAdts)));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::meta - can not get the meta data of audio,pid =257 in "
                                "the first 4 packets\n"));
    // 0x200 is 512 in the log. The stream has PAT, PMT, two video starts and one audio start,
    // hence 5 packets.
    EXPECT_THAT(text, HasSubstr("can not get the meta data of h265 video,pid =512 in the first 5 packets\n"));
    // Its single audio start is never followed by another, so that PES is not examined.
    EXPECT_THAT(text, HasSubstr("can not get the meta data of audio,pid =513 in the first 5 packets\n"));
    EXPECT_THAT(text, Not(HasSubstr("of h264 video")));
}

TEST(TsMeta, DamagedFilesEndTheSearchWithWhatWasFound) {
    fx::LogCapture log;
    // The second start closes the video PES, so the video is described before the damage comes.
    const std::string found_video = kPat + kPmt + fx::video_start(0, fx::kVideoPid, annexb({kSps, kPps})) + fx::video_start(1);
    // A packet of zero bytes fails the test for 0x47. The audio start behind it is not reached, as
    // the search does not look for the next good packet.
    const auto broken = meta_of(found_video + std::string(188, '\0') + fx::packet(fx::kAudioPid, true, "a"));
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->video);
    EXPECT_FALSE(broken->audio);
    EXPECT_FALSE(meta_of(kPat + kPmt + std::string(100, '\x47')));  // short read: no message
    EXPECT_FALSE(meta_of(""));
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("WARN - zeri::file_format::ts::meta - meet invalid ts packet header, first byte is not 0x47\n"));
    // The search for the tables alone logs the size of a short read; this one ends silently.
    EXPECT_THAT(text, Not(HasSubstr("size =")));
}

TEST(TsMeta, TakesTheFileOverAndClosesIt) {
    auto file = MediaFile::open(fx::ffmpeg_ts(fx::Media::VideoOnly));
    ASSERT_TRUE(file);
    // The number is noted before the move, as the file object gives the descriptor away.
    const int fd = file->fd();
    EXPECT_TRUE(ts::parse_meta_data(std::move(*file)));
    // F_GETFD fails on a closed descriptor. Nothing may open a file between the parse and this
    // check, because the freed number could be given out again and the call would succeed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(TsMeta, DetectionOfOnePes) {
    // The units are passed without any packets or PES header around them, and the PID is only
    // carried into the result.
    const auto video = ts::detect_video_info(as_bytes(annexb({kSps, kPps})), 0x44);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->pid, 0x44);
    // The SEI is optional, while an SPS and a PPS are both required.
    EXPECT_FALSE(video->sei);
    // A later unit of a type replaces the earlier one; an SPS cut short gives 0 x 0.
    const auto later = ts::detect_video_info(as_bytes(annexb({kSps, kPps, "\x67\x42", "\x68\x01"})), 1);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->sps, (std::vector<std::uint8_t>{0x67, 0x42}));
    EXPECT_EQ(later->pps, (std::vector<std::uint8_t>{0x68, 0x01}));
    EXPECT_EQ(later->width, 0);
    EXPECT_EQ(later->height, 0);
    // A PPS and a slice without an SPS give no description.
    EXPECT_FALSE(ts::detect_video_info(as_bytes(annexb({kPps, "\x65\x88"})), 1));
    EXPECT_FALSE(ts::detect_video_info({}, 1));

    const auto audio = ts::detect_audio_info(as_bytes(kAdts), 0x45);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->clock_rate, 44100u);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->object_type, 2);
    // 00010 0100 0010 000: object type 2, index 4 and 2 channels, padded to two bytes.
    EXPECT_EQ(audio->audio_specific_config, (std::vector<std::uint8_t>{0x12, 0x10}));
    EXPECT_EQ(audio->pid, 0x45);
    // Three bytes begin with a valid syncword but are fewer than the 7 of an ADTS header.
    EXPECT_FALSE(ts::detect_audio_info(as_bytes(std::string("\xff\xf1\x50", 3)), 1));
}

}  // namespace ts_meta_test
