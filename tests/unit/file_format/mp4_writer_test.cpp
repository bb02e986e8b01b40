// The MP4 writer's time stamp repair and boxes, and the conversion's elementary-stream helpers:
// access units, ADTS frames and the demultiplexer's buffering rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_format/mp4/packet_tables.h"
#include "file_format/mp4/writer.h"
#include "file_format/ts/es_demux.h"
#include "support/ts_fixtures.h"
#include "unit/logger/log_fixture.h"

namespace mp4_writer_test {

namespace mp4 = zeri::file_format::mp4;
namespace ts = zeri::file_format::ts;
namespace fx = zeri::test::ts;
using V = std::vector<std::uint32_t>;
using E = std::vector<mp4::CountValue>;

// The three functions are tested on the same raw input, so the columns do not feed one another.
TEST(Mp4Writer, TimeStampRepair) {
    const struct {
        V in;
        // After a step back, the last stamp before it is added to the rest: 50 and 150 become 250
        // and 350 from 200. A second step back does not raise that offset: 20 becomes 220, below
        // the 350 before it. The sum is 32-bit and wraps, so 0xFFFFFF00 + 0x100 is 0.
        V rolled;    // after handle_rollback_timestamp with limit 90000
        // A run of equal stamps is spread evenly up to the next larger one: 0, 0, 0, 3000 gets
        // steps of 3000 / 3. If no stamp follows, or a smaller one as in 5, 5, 3, the run stays as
        // it is.
        V adjusted;  // after adjust_timestamp_list on the input
        // Pairs of count and delta. The first sample shares the first delta, so the counts add up
        // to the number of samples: the three deltas of 100, 200, 50, 150 give 2 + 1 + 1. A step
        // back is written as delta 0.
        E stts;      // of the input
    } cases[] = {
        {{100, 200, 50, 150}, {100, 200, 250, 350}, {100, 200, 50, 150}, {{2, 100}, {1, 0}, {1, 100}}},
        {{100, 200, 50, 150, 20}, {100, 200, 250, 350, 220}, {100, 200, 50, 150, 20}, {{2, 100}, {1, 0}, {1, 100}, {1, 0}}},
        {{0, 0, 0, 3000}, {0, 0, 0, 3000}, {0, 1000, 2000, 3000}, {{3, 0}, {1, 3000}}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {{3, 0}}},
        {{5, 5, 3}, {5, 5, 8}, {5, 5, 3}, {{3, 0}}},
        {{0, 10, 25}, {0, 10, 25}, {0, 10, 25}, {{2, 10}, {1, 15}}},
        {{0, 90001}, {0, 90001}, {0, 90001}, {{2, 90001}}},
        {{7}, {7}, {7}, {{1, 0}}},  // one sample: no delta, so none
        {{}, {}, {}, {}},
        {{0xFFFFFF00u, 0x100}, {0xFFFFFF00u, 0xFFFFFF00u + 0x100}, {0xFFFFFF00u, 0x100}, {{2, 0}}},
    };
    for (const auto& c : cases) {
        // Both repairs work in place, so each gets its own copy of the input.
        V rolled = c.in;
        mp4::handle_rollback_timestamp(rolled, 90000, "video");
        EXPECT_EQ(rolled, c.rolled);
        V adjusted = c.in;
        mp4::adjust_timestamp_list(adjusted);
        EXPECT_EQ(adjusted, c.adjusted);
        EXPECT_EQ(mp4::make_stts_list(c.in), c.stts);
    }
}

// The boxes of a moov as (depth, type, size), in order.
struct Box {
    int depth;
    std::string type;
    // The size as stored, with the 8-byte header included. In a wanted box, 0 means that the size
    // is not compared.
    std::uint32_t size;
    bool operator==(const Box&) const = default;
};
// Big-endian; the caller keeps at + 3 inside b. The bytes pass through uint8_t because a signed
// char of 0x80 or more would spread its sign into the higher bits.
std::uint32_t be32(const std::string& b, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24 | std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8 | static_cast<std::uint8_t>(b[at + 3]);
}
// Lists a parent, then its children, then its next sibling, so the order in out is the byte order.
// Both from and to are offsets into the whole of b, at every depth.
void walk(const std::string& b, std::size_t from, std::size_t to, int depth, std::vector<Box>& out) {
    // stsd and dref hold boxes too, but behind a version, flags and a count. A walk from their
    // byte 8 would read those fields as a box header, so both stay leaves here.
    static const std::vector<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf", "stbl"};
    while (from + 8 <= to) {
        const std::uint32_t size = be32(b, from);
        const std::string type = b.substr(from + 4, 4);
        out.push_back({depth, type, size});
        if (std::find(containers.begin(), containers.end(), type) != containers.end())
            walk(b, from + 8, from + size, depth + 1, out);
        // A size of 0 would keep the loop on the same box without end.
        if (size < 8) return;
        from += size;
    }
}

TEST(Mp4Writer, MoovLayout) {
    mp4::VideoMetaData v;
    v.sps = fx::make_sps({});
    v.pps = "\x68\xce\x38\x80";
    v.key_samples = {1};
    v.stts = {{2, 3600}};
    v.ctts = {{2, 0}};
    // Two samples give stsz 20 + 2 * 4 = 28 bytes, and their two offsets give stco 16 + 2 * 4 =
    // 24.
    v.sizes = {10, 20};
    v.offsets = {32, 42};
    mp4::AudioMetaData a;
    a.stts = {{1, 1024}};
    a.sizes = {7};
    a.offsets = {0x100000000ull};  // past 4 GiB: 64-bit chunk offsets
    a.channels = 2;
    a.object_type = 2;
    a.sampling_index = 4;

    std::vector<Box> got;
    const std::string moov = mp4::make_moov(v, &a);
    walk(moov, 0, moov.size(), 0, got);
    // avcC is an 8-byte header, 11 bytes of fixed fields, counts and lengths, then the two
    // parameter sets.
    const std::uint32_t avcc = 8 + 11 + static_cast<std::uint32_t>(v.sps.size() + v.pps.size());
    // In stsd, 16 bytes are the header, version, flags and count, and 86 are the avc1 entry around
    // the avcC.
    const std::vector<Box> want_video = {
        {1, "trak", 0}, {2, "tkhd", 92}, {2, "mdia", 0}, {3, "mdhd", 32}, {3, "hdlr", 45}, {3, "minf", 0},
        {4, "vmhd", 20}, {4, "dinf", 36}, {5, "dref", 28}, {4, "stbl", 0}, {5, "stsd", 16 + 86 + avcc},
        {5, "stts", 24}, {5, "stsc", 28}, {5, "stsz", 28}, {5, "stco", 24}, {5, "stss", 20}};
    // The loop below indexes got without a check, so a short list has to end the test here. The 2
    // stands for moov and mvhd.
    ASSERT_GE(got.size(), 2 + want_video.size());
    EXPECT_EQ(got[0].type, "moov");
    EXPECT_EQ(got[0].size, moov.size());
    EXPECT_EQ(got[1], (Box{1, "mvhd", 108}));
    for (std::size_t i = 0; i < want_video.size(); ++i) {
        EXPECT_EQ(got[2 + i].type, want_video[i].type) << i;  // no ctts: every offset is 0
        if (want_video[i].size) {
            EXPECT_EQ(got[2 + i].size, want_video[i].size) << want_video[i].type;
        }
    }
    std::vector<std::string> audio;
    for (std::size_t i = 2 + want_video.size(); i < got.size(); ++i) audio.push_back(got[i].type);
    // The video track above keeps its stco: the offset width is chosen for each track on its own.
    EXPECT_EQ(audio, (std::vector<std::string>{"trak", "tkhd", "mdia", "mdhd", "hdlr", "minf", "smhd", "dinf", "dref",
                                               "stbl", "stsd", "stts", "stsc", "stsz", "co64"}));
    // The field is the last 4 bytes of the 108-byte mvhd, which itself starts after the 8-byte
    // moov header.
    EXPECT_EQ(be32(moov, 8 + 104), 3u);  // next_track_ID with audio
    // AAC LC, 44100 Hz, stereo: AudioSpecificConfig 12 10.
    EXPECT_NE(moov.find(std::string("\x05\x02\x12\x10", 4)), std::string::npos);

    // A single offset other than 0 is enough to bring the ctts box back.
    v.ctts = {{1, 0}, {1, 3600}};
    const std::string video_only = mp4::make_moov(v, nullptr);
    EXPECT_NE(video_only.find("ctts"), std::string::npos);
    EXPECT_EQ(video_only.find("mp4a"), std::string::npos);
    EXPECT_EQ(be32(video_only, 8 + 104), 2u);

    // The length is passed because the text holds zero bytes. The literal is split after \x18
    // because the f of ftyp would be read as another hex digit.
    EXPECT_EQ(mp4::make_ftyp(), std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42avc1", 24));
    EXPECT_EQ(mp4::make_mdat_header(100), std::string("\0\0\0\x6c" "mdat", 8));
    // With an 8-byte header the box would be 2^32 bytes, one more than 32 bits can hold. The size
    // field is then 1, and the 64-bit size behind the type counts a 16-byte header: 0x100000008.
    EXPECT_EQ(mp4::make_mdat_header(0xFFFFFFF8ull), std::string("\0\0\0\x01" "mdat\0\0\0\x01\0\0\0\x08", 16));
}

std::string nal(std::string_view bytes) { return std::string("\0\0\0\x01", 4) + std::string(bytes); }

TEST(EsDemux, AccessUnitsAndAdts) {
    const std::string sps = fx::make_sps({}), pps = "\x68\xce\x38\x80", sei = "\x06\x05\x01", idr = "\x65\x88\x84";
    const auto f = ts::combin_nalu_list_to_frame({"\x09\xf0", sps, pps, sei, idr});
    ASSERT_TRUE(f.sample);
    EXPECT_TRUE(f.sample->picture && f.sample->key);
    EXPECT_EQ(f.sps, sps);
    EXPECT_EQ(f.pps, pps);
    // The access unit delimiter is dropped, and the four units that remain take 4 extra bytes
    // each, hence 16.
    EXPECT_EQ(f.sample->bytes.size(), 16 + sps.size() + pps.size() + sei.size() + idr.size());
    // Units without a slice still make a sample, only not a picture; no units at all make no
    // sample.
    EXPECT_FALSE(ts::combin_nalu_list_to_frame({sei}).sample->picture);
    EXPECT_FALSE(ts::combin_nalu_list_to_frame({}).sample);

    // 44100 Hz stereo AAC LC; a protected header loses 9 bytes; garbage in between is skipped.
    const std::string frame("\xff\xf1\x50\x80\x01\xbf\xfc\x21\x10\x04\x60\x8c\x1c", 13);
    // Clearing the lowest bit of the second byte announces a CRC. The frame length stays (0x01 <<
    // 3) | (0xbf >> 5) = 13 with the header counted, so 4 payload bytes are left.
    std::string protected_frame = frame;
    protected_frame[1] = '\xf0';
    // The last piece has 10 of the 13 bytes its header announces, so it is not returned.
    const std::string buffer = frame + "garbage" + protected_frame + frame.substr(0, 10);  // the frames point into it
    const auto split = ts::remove_adts(buffer);
    ASSERT_EQ(split.frames.size(), 2u);
    EXPECT_EQ(split.frames[0], frame.substr(7));
    EXPECT_EQ(split.frames[1], protected_frame.substr(9));
    EXPECT_EQ(split.params, (ts::AacParams{2, 4, 2, 16, 44100}));
    // Too short for a header: no frame, the defaults.
    EXPECT_EQ(ts::remove_adts("\xff\xf1\x50").params, (ts::AacParams{2, 3, 2, 16, 48000}));
    EXPECT_TRUE(ts::remove_adts(frame.substr(0, 7)).frames.empty());
    // A frame length no longer than its header can never stall the walk, and the frame after such
    // a header is still taken.
    std::string stuck = frame;
    // The frame length lies across these three bytes and is now 0.
    stuck[3] = '\x80', stuck[4] = '\x00', stuck[5] = '\x1f';
    EXPECT_TRUE(ts::remove_adts(stuck + stuck + stuck).frames.empty());
    const std::string after_stuck = stuck + frame;
    EXPECT_EQ(ts::remove_adts(after_stuck).frames, (std::vector<std::string_view>{std::string_view(frame).substr(7)}));
}

TEST(EsDemux, BuffersCarryOverAcrossPesAndFiles) {
    const std::string sps = fx::make_sps({}), pps = "\x68\xce\x38\x80";
    ts::EsDemuxer d;
    std::vector<std::pair<std::string, std::uint64_t>> video;
    std::vector<std::uint64_t> audio;
    d.on_packet = [&](const zeri::file_format::MediaPacket& p) {
        if (p.stream == zeri::file_format::StreamKind::Video)
            video.emplace_back(p.bytes, p.pts);
        else
            audio.push_back(p.pts);
    };
    auto push = [&](const std::string& packet) {
        // A span of fixed extent must be given exactly that many bytes, so the size is checked
        // before the cast.
        ASSERT_EQ(packet.size(), 188u);
        d.push(std::span<const std::uint8_t, 188>(reinterpret_cast<const std::uint8_t*>(packet.data()), 188));
    };
    const std::string adts("\xff\xf1\x50\x80\x01\xbf\xfc\x21\x10\x04\x60\x8c\x1c", 13);
    // Before PAT and PMT no packet is taken.
    push(fx::video_start(1000, fx::kVideoPid, nal("\x09\xf0") + nal("\x65\x88")));
    push(fx::pat_packet());
    push(fx::pmt_packet({{0x1B, fx::kVideoPid}, {0x0F, fx::kAudioPid}}));
    // Parameter sets alone give no sample and wait for the next picture, with its time stamps.
    push(fx::video_start(3000, fx::kVideoPid, nal("\x09\xf0") + nal(sps) + nal(pps) + nal("\x06")));
    push(fx::video_start(6000, fx::kVideoPid, nal("\x09\xf0") + nal("\x65\x88\x84")));
    // An audio PES of PTS_DTS_flags 3 keeps the previous audio time.
    push(fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 9000) + adts));
    push(fx::packet(fx::kAudioPid, true, fx::pes_header(0xC0, 12000, 11000) + adts));
    // No later start packet follows to close the PES still open on the two PIDs, so the checks
    // wait for the end of the file.
    d.end_of_file();
    // The picture at 1000 came before the tables, and the units at 3000 went into the sample at
    // 6000.
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].second, 6000u);
    EXPECT_NE(video[0].first.find(sps), std::string::npos);
    EXPECT_EQ(d.sps(), sps);
    EXPECT_EQ(d.pps(), pps);
    EXPECT_EQ(audio, (std::vector<std::uint64_t>{9000, 9000}));
    // A packet that does not begin with 0x47 stops the file.
    const std::string bad(188, 'G' + 1);
    EXPECT_FALSE(d.push(std::span<const std::uint8_t, 188>(reinterpret_cast<const std::uint8_t*>(bad.data()), 188)));
}

using WriterLog = zeri::logger::testing::LogDirTest;

// The lines go under the target the caller hands in, and under the file's own without one.
TEST_F(WriterLog, LinesGoUnderTheTargetHandedIn) {
    zeri::logger::init_log("info", logs());
    const std::string garbage = "garbage!";
    // The text starts with bytes 67 61, whose upper 12 bits are 676: the expected line shows the
    // value in hex.
    ts::remove_adts(garbage);
    ts::remove_adts(garbage, "zeri::caller::audio");
    V rolled{3000, 1000};
    mp4::handle_rollback_timestamp(rolled, 90000, "video");
    // The first call left 3000, 4000 in the list, which no longer steps back and would log
    // nothing.
    rolled = {3000, 1000};
    mp4::handle_rollback_timestamp(rolled, 90000, "video", "zeri::caller::common");
    mp4::PacketTables tables({.tables = "zeri::caller::tables", .timestamps = "zeri::caller::common"});
    // The failure has to be logged under the target given as tables, not the one given as
    // timestamps.
    EXPECT_FALSE(tables.build("", "", 0));
    const std::string log = access();
    for (const char* line : {
             " - WARN - zeri::file_format::ts::es_demux - meet invalid ADTS Header,syncword is not 0x0FFF, It is 676",
             " - WARN - zeri::caller::audio - meet invalid ADTS Header,syncword is not 0x0FFF, It is 676",
             " - WARN - zeri::file_format::mp4::writer - meet video timestamp rollback at index : 1",
             " - WARN - zeri::caller::common - meet video timestamp rollback at index : 1",
             " - WARN - zeri::caller::tables - the sps of video can not be read,exit",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace mp4_writer_test
