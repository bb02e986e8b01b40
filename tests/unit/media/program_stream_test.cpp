/*
 * Feeds hand-built bytes to each stage of the program stream parser and compares what comes out:
 * RTP datagrams, pack headers and stream maps, PES packets, H.264 units and ADTS frames. The later
 * tests join the stages, giving whole packs to a PackHandler and reading back what it put into a
 * MediaSession's queues and descriptions. Small builders make the valid input, and most bad input
 * is a valid packet with a byte or two changed or cut off. PES times are in ticks of 90 kHz, while
 * the times expected in the session are in milliseconds.
 */
#include "media/program_stream.h"

#include <gtest/gtest.h>

#include "media/common/aac_config.h"
#include "media/session.h"
#include "support/ps_feed.h"

namespace program_stream_test {

using namespace zeri::media;
namespace ps = zeri::test::ps;
using Vec = std::vector<std::uint8_t>;

// Copies the bytes a view refers to, so that EXPECT_EQ can compare and print them as vectors.
Vec vec(Bytes b) { return Vec(b.begin(), b.end()); }

// The fixed 12-byte header: sequence number 7, timestamp 0x0E10 = 3600, payload type 0x60 = 96. b0
// holds the version in its top two bits, then the padding and extension bits and the CSRC count,
// so 0x80 is a plain version 2 header and 0x40 is version 1. The default SSRC 0x04D2 is 1234.
Vec rtp_header(std::uint8_t b0, std::uint32_t ssrc = 0x04D2) {
    return {b0,
            0x60,
            0x00,
            0x07,
            0,
            0,
            0x0E,
            0x10,
            static_cast<std::uint8_t>(ssrc >> 24),
            static_cast<std::uint8_t>(ssrc >> 16),
            static_cast<std::uint8_t>(ssrc >> 8),
            static_cast<std::uint8_t>(ssrc)};
}

// Each row is a datagram with either the payload it must yield or the error text it must give. The
// row of 11 bytes is refused with an empty text, so a caller can't take an empty error for
// success.
TEST(Rtp, PacketsAndWhatIsNotOne) {
    struct Case {
        const char* name;
        Vec datagram;
        std::optional<Vec> payload;  // nullopt: not a packet
        std::string warning;
    };
    Vec csrc_ext = rtp_header(0x91);  // one CSRC, extension
    // Four bytes of CSRC, then the extension's header, whose length of 1 counts 32-bit words: the
    // four 9s are skipped and AA BB is left.
    csrc_ext.insert(csrc_ext.end(), {1, 2, 3, 4, 0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9, 0xAA, 0xBB});
    Vec padded = rtp_header(0xA0);
    // The last byte counts the padding and includes itself: 2 takes off 00 02 and leaves AA BB.
    padded.insert(padded.end(), {0xAA, 0xBB, 0x00, 0x02});
    Vec overpadded = rtp_header(0xA0);
    // Nine bytes of padding are claimed where two follow the header; subtracting without a check
    // would wrap below zero.
    overpadded.insert(overpadded.end(), {0xAA, 0x09});
    Vec short_ext = rtp_header(0x90);
    short_ext.insert(short_ext.end(), {0xBE, 0xDE});
    Vec long_ext = rtp_header(0x90);
    // Five words are 20 bytes of extension, and two are there.
    long_ext.insert(long_ext.end(), {0xBE, 0xDE, 0x00, 0x05, 1, 2});
    const Case cases[] = {
        {"12 bytes: empty payload", rtp_header(0x80), Vec{}, ""},
        {"11 bytes", Vec(11, 0x80), std::nullopt, ""},
        {"version 1", rtp_header(0x40), std::nullopt, "meet invalid rtp packet,version = 1"},
        {"CSRC and extension skipped", csrc_ext, Vec{0xAA, 0xBB}, ""},
        {"padding removed", padded, Vec{0xAA, 0xBB}, ""},
        {"padding past the payload", overpadded, std::nullopt, "meet invalid rtp packet"},
        {"extension header cut off", short_ext, std::nullopt, "meet invalid rtp packet"},
        {"extension longer than the packet", long_ext, std::nullopt, "meet invalid rtp packet"},
    };
    for (const auto& c : cases) {
        auto p = parse_to_rtp_packet(c.datagram);
        if (!c.payload) {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error(), c.warning) << c.name;
            continue;
        }
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ(vec(p->payload), *c.payload) << c.name;
        EXPECT_EQ(ssrc_text(p->ssrc), "000004d2") << c.name;
        EXPECT_EQ(p->sequence_number, 7) << c.name;
        EXPECT_EQ(p->timestamp, 3600u) << c.name;
        EXPECT_EQ(p->payload_type, 96) << c.name;
    }
}

// The SSRC is configured as decimal text and compared as eight lower-case hex digits, the form
// ssrc_text gives. A leading zero doesn't make it octal: 0100000001 is 100000001, or 05f5e101.
TEST(Rtp, ExpectedSsrcText) {
    EXPECT_EQ(expected_ssrc_text("1234"), "000004d2");
    EXPECT_EQ(expected_ssrc_text("0100000001"), "05f5e101");
    EXPECT_EQ(expected_ssrc_text("4294967295"), "ffffffff");
    // The whole text has to be a number of 32 bits: empty text, 2^32, a sign, a trailing letter
    // and a leading space are each refused rather than read in part.
    for (const char* bad : {"", "4294967296", "-1", "12a", " 1"}) EXPECT_FALSE(expected_ssrc_text(bad)) << bad;
}

TEST(ProgramStream, PackHeaders) {
    const Vec header = ps::pack_header(90000, 3);
    const Vec sh = ps::system_header();
    const Vec map = ps::program_stream_map(0x1B, 0x0F, 640, 480);
    const Vec video = ps::pes(0xE0, Vec{0, 0, 0, 1, 0x65, 0x88}, 900000);

    auto concat = [](std::initializer_list<Vec> parts) {
        Vec out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    {
        const Vec pack = concat({header, sh, map, video});
        const auto h = parse_ps(pack);
        ASSERT_TRUE(h.ok);
        // The offset counts from the start of the pack and lands on the first PES start code, so
        // the PES search needn't step through the headers.
        EXPECT_EQ(h.pes_offset, header.size() + sh.size() + map.size()) << "stuffing, system header and map skipped";
        ASSERT_TRUE(h.psm);
        const auto m = read_psm(*h.psm);
        EXPECT_EQ(m.width, 640);
        EXPECT_EQ(m.height, 480);
        ASSERT_EQ(m.entries.size(), 2u);
        EXPECT_EQ(m.entries[1].stream_type, 0x0F);
    }
    {
        // A map right after the pack header is not recognised: the PES search meets it.
        const Vec pack = concat({header, map, video});
        const auto h = parse_ps(pack);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.pes_offset, header.size());
        EXPECT_FALSE(h.psm);
    }
    {
        Vec mpeg1 = concat({header, video});
        // Byte 4 is the first after the start code. MPEG-2 has 01 in its top two bits; 0x21 is
        // 0010 0001, which has 00 there.
        mpeg1[4] = 0x21;
        const auto h = parse_ps(mpeg1);
        EXPECT_FALSE(h.ok);
        EXPECT_EQ(h.warning, "the maker flag is not 0b01, which means it's not mpeg version 2");
    }
    // Every cut inside a header is read within the pack's bytes and is not ok; a cut inside the
    // next start code leaves whole headers, which are.
    const Vec whole = concat({header, sh, map});
    // True where the cut falls on the end of a header or up to three bytes into the next start
    // code. With the fourth byte that next header is recognised, and from then on it has to be
    // complete.
    auto after_whole = [&](std::size_t n) {
        for (std::size_t end : {header.size(), header.size() + sh.size()})
            if (n >= end && n < end + 4) return true;
        return false;
    };
    for (std::size_t n = 0; n < whole.size(); ++n) EXPECT_EQ(parse_ps(Bytes(whole).first(n)).ok, after_whole(n)) << n;
}

TEST(ProgramStream, MapEntries) {
    // An entry of G.711 without descriptors; a map that promises more than it holds ends early.
    Vec map = ps::program_stream_map(0x1B, 0x90, 352, 288);
    // The system header has to stand between the pack header and the map, or parse_ps would not
    // report the map.
    Vec pack = ps::pack_header(0);
    for (const Vec& h : {ps::system_header(), map}) pack.insert(pack.end(), h.begin(), h.end());
    const auto h = parse_ps(pack);
    ASSERT_TRUE(h.psm);
    auto m = read_psm(*h.psm);
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[1].stream_type, 0x90);
    EXPECT_EQ(m.entries[1].info_length, 0);
    EXPECT_EQ(m.width, 352);

    Vec kept(h.psm->begin(), h.psm->end());
    // The entry is dropped whole, not returned with half a descriptor, and the size that its
    // descriptor would have given stays 0.
    kept.resize(14);  // into the video entry's descriptor
    m = read_psm(kept);
    EXPECT_TRUE(m.entries.empty());
    EXPECT_EQ(m.width, 0);
}

TEST(Pes, Packets) {
    struct Case {
        const char* name;
        Vec packet;
        std::string warning;  // "" when it parses
        // The times a row leaves out are 0, which is also what a packet without a PTS must give.
        // With a PTS alone, the DTS is expected to equal it.
        std::uint64_t pts = 0, dts = 0;
        Vec data;
    };
    const Vec d = {0xAB, 0xCD};
    Vec scrambled = ps::pes(0xE0, d, 90000);
    // Bits 4 and 5 of this byte are the scrambling control; a value other than 00 means the
    // payload can't be read.
    scrambled[6] |= 0x10;
    Vec no_marker = ps::pes(0xE0, d, 90000);
    no_marker[6] = 0x00;
    Vec long_header = ps::pes(0xE0, d, 90000);
    // Byte 8 is the length of the optional header data. 40 puts the payload's start beyond the
    // packet's end.
    long_header[8] = 40;
    // The flags byte 0x80 announces a PTS, which takes five bytes, but the header data length is
    // 2. The length has to be checked before the PTS is read.
    Vec pts_cut = {0, 0, 1, 0xE0, 0, 5, 0x80, 0x80, 2, 0x21, 0x00};
    const Case cases[] = {
        {"PTS", ps::pes(0xE0, d, 900000), "", 900000, 900000, d},
        {"PTS and DTS", ps::pes(0xE0, d, 93600, 90000), "", 93600, 90000, d},
        {"no PTS", ps::pes(0xC0, d, std::nullopt), "", 0, 0, d},
        {"33-bit PTS", ps::pes(0xE0, d, (1ull << 33) - 1), "", (1ull << 33) - 1, (1ull << 33) - 1, d},
        {"8 bytes", Vec{0, 0, 1, 0xE0, 0, 2, 0x80, 0x00}, "meet incomplete pes header"},
        {"no start code", Vec{0, 1, 1, 0xE0, 0, 3, 0x80, 0x00, 0x00}, "meet invalid pes header"},
        {"marker", no_marker, "error optional pes header,marker is not 0b10"},
        {"scrambled", scrambled, "the data in pes was crambling"},
        {"header data past the end", long_header, "meet incomplete pes header"},
        {"PTS past the header data", pts_cut, "meet incomplete pes header"},
    };
    for (const auto& c : cases) {
        auto p = parse_to_pes(c.packet);
        if (!c.warning.empty()) {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error(), c.warning) << c.name;
            continue;
        }
        ASSERT_TRUE(p) << c.name << ": " << p.error();
        EXPECT_EQ(p->pts, c.pts) << c.name;
        EXPECT_EQ(p->dts, c.dts) << c.name;
        EXPECT_EQ(vec(p->data), c.data) << c.name;
    }
    EXPECT_EQ(ms_of_90k(900000), 10000u);
    // 3645 / 90 is 40.5, so the conversion rounds to the nearest millisecond instead of cutting
    // off.
    EXPECT_EQ(ms_of_90k(3645), 41u);
}

TEST(Pes, SplitOfAPack) {
    Vec bytes = {0x12};  // junk before the first start code
    // 0xBE is the padding stream: its length is used to step over it, and it is left out of the
    // list.
    for (const Vec& p : {ps::pes(0xE0, Vec{1, 2, 3}, 90000), ps::pes(0xBE, Vec(5, 0xFF), std::nullopt),
                         ps::pes(0xC0, Vec{4, 5}, 90090)})
        bytes.insert(bytes.end(), p.begin(), p.end());
    // A last video PES of unbounded length runs to the end.
    Vec last = ps::pes(0xE0, Vec{6, 7, 8}, std::nullopt);
    last[4] = last[5] = 0;
    bytes.insert(bytes.end(), last.begin(), last.end());
    std::vector<std::string_view> warnings;
    const auto list = find_pes_list(bytes, &warnings);
    ASSERT_EQ(list.size(), 3u) << "padding stepped over";
    EXPECT_EQ(list[0].stream_id, 0xE0);
    EXPECT_EQ(list[1].stream_id, 0xC0);
    EXPECT_EQ(vec(list[1].data), (Vec{4, 5}));
    EXPECT_EQ(vec(list[2].data), (Vec{6, 7, 8}));
    EXPECT_TRUE(warnings.empty());

    warnings.clear();
    // The start code is found but the length field is cut after its first byte; the packet is
    // dropped with a warning.
    EXPECT_TRUE(find_pes_list(Vec{0, 0, 1, 0xE0, 0}, &warnings).empty());
    EXPECT_EQ(warnings, (std::vector<std::string_view>{"find_pes_list,meet incomplete pes header"}));
}

// Start codes of three and of four bytes are mixed. The extra zero of a long one must not stay on
// the end of the unit before it, and the 0x99 ahead of the first start code belongs to no unit.
TEST(Nalu, UnitsBetweenStartCodes) {
    const Vec v = {0x99, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
    const auto units = get_video_nalu_list(v);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(vec(units[0]), (Vec{0x67, 0x42}));
    EXPECT_EQ(vec(units[1]), (Vec{0x68, 0xCE}));
    EXPECT_EQ(vec(units[2]), (Vec{0x65, 0x88, 0x84}));
    EXPECT_TRUE(get_video_nalu_list(Vec{0, 0, 1}).empty());
    EXPECT_TRUE(get_video_nalu_list(Vec{0, 0, 0, 1}).empty()) << "a start code with nothing after it";
    EXPECT_EQ(get_video_nalu_list(Vec{0, 0, 1, 0x41, 0, 0, 1}).size(), 1u) << "a start code at the very end";
}

// Builds one AAC-LC frame; index is the sampling frequency index, 4 for 44100 Hz and 3 for 48000
// Hz. The 13-bit length covers the header too and is spread over three bytes: raw = 3 gives 10, so
// byte 4 is 1 and byte 5 is 0x5F. The payload counts up from 1, so a shifted or shortened frame
// shows in a comparison.
Vec adts(std::uint8_t index, std::uint8_t channels, std::size_t raw, bool crc = false) {
    const std::size_t header = crc ? 9 : 7;
    const std::size_t length = header + raw;
    Vec f = {0xFF, static_cast<std::uint8_t>(crc ? 0xF0 : 0xF1),
             static_cast<std::uint8_t>((1 << 6) | (index << 2) | (channels >> 2)),
             static_cast<std::uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3)),
             static_cast<std::uint8_t>(length >> 3), static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
    if (crc) f.insert(f.end(), {0xAA, 0xAA});
    for (std::size_t i = 0; i < raw; ++i) f.push_back(static_cast<std::uint8_t>(i + 1));
    return f;
}

TEST(Adts, FramesAndConfiguration) {
    Vec a = adts(4, 2, 3);
    const Vec b = adts(4, 2, 2, true);
    a.insert(a.end(), b.begin(), b.end());
    const Vec cut = adts(4, 2, 10);
    // 13 of the frame's 17 bytes: a whole header whose length reaches past the data.
    a.insert(a.end(), cut.begin(), cut.end() - 4);
    const auto frames = get_audio_frame_list(a);
    ASSERT_EQ(frames.size(), 2u) << "the cut-off frame is dropped";
    EXPECT_EQ(vec(frames[0]), (Vec{1, 2, 3}));
    EXPECT_EQ(vec(frames[1]), (Vec{1, 2})) << "9-byte header with CRC";

    std::vector<AdtsFrame> parsed;
    // The return value is the number of bytes used up, here 10 + 11 = 21 of 34; a caller keeps the
    // rest to put in front of the next data.
    EXPECT_EQ(split_adts(a, parsed), adts(4, 2, 3).size() + b.size()) << "the cut frame waits for its rest";
    EXPECT_EQ(parsed[0].sample_rate, 44100u);
    EXPECT_EQ(parsed[0].channels, 2);
    EXPECT_EQ(parsed[0].object_type, 2);

    // Garbage and a frame_length inside its own header are skipped to the next sync word.
    Vec garbage = {0x01, 0x02, 0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
    // The false header above has length 0, less than its own 7 bytes. Stepping on by that length
    // would never move forward.
    const Vec good = adts(3, 1, 4);
    garbage.insert(garbage.end(), good.begin(), good.end());
    ASSERT_EQ(get_audio_frame_list(garbage).size(), 1u);
    EXPECT_TRUE(get_audio_frame_list(Vec(7, 0xFF)).empty());

    struct Asc {
        std::uint32_t rate;
        std::uint8_t channels;
        std::array<std::uint8_t, 2> want;
    };
    // The two bytes are 5 bits of object type, 4 of rate index, 4 of channels and 3 zeros. For
    // 44100 Hz stereo that is 00010 0100 0010 000, or 12 10. The rate 12345 has no index and falls
    // back to that of 44100.
    for (const Asc& c : {Asc{44100, 2, {0x12, 0x10}}, Asc{48000, 1, {0x11, 0x88}}, Asc{8000, 1, {0x15, 0x88}},
                         Asc{12345, 1, {0x12, 0x08}}})
        EXPECT_EQ(common::make_audio_specific_config(2, c.rate, c.channels), c.want) << c.rate;
    // 12 is the last index with a rate; 0 marks one without.
    EXPECT_EQ(common::adts_sample_rate(12), 7350u);
    EXPECT_EQ(common::adts_sample_rate(13), 0u);
}

// A fresh media session, as the invitation makes it.
struct Session {
    explicit Session(std::string k) : key(std::move(k)), media(std::make_shared<MediaSession>(key)) {}
    // Taking the units empties the queue, so each call gives just what has arrived since the one
    // before. The audio queue is drained likewise.
    std::vector<NaluPacket> video() { return media->video().take_all(false); }
    std::vector<AudioFramePacket> audio() {
        std::vector<AudioFramePacket> out;
        while (auto f = media->audio().take_one()) out.push_back(*f);
        return out;
    }
    // Declared ahead of media, which is built from it: members are initialised in the order of
    // their declaration.
    std::string key;
    std::shared_ptr<MediaSession> media;
};

// Joins the PES packets into one pack. Without headers there is no map, so a handler has to go on
// with what an earlier pack told it. Stream types used here are 0x1B for H.264, 0x24 for H.265,
// 0x0F for AAC and 0x90 for G.711.
Vec pack_of(std::initializer_list<Vec> pes, bool headers = true, std::uint8_t video_type = 0x1B,
            std::uint8_t audio_type = 0x0F) {
    Vec pack = ps::pack_header(0, 2);
    if (headers) {
        for (const Vec& h : {ps::system_header(), ps::program_stream_map(video_type, audio_type, 160, 120)})
            pack.insert(pack.end(), h.begin(), h.end());
    }
    for (const auto& p : pes) pack.insert(pack.end(), p.begin(), p.end());
    return pack;
}

const Vec kPictures = {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1E, 0xAB, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                       0, 0, 1,    0x65, 0x88, 0x84, 0,    0,    0, 1, 0x09, 0xF0};

TEST(PackHandler, VideoIntoTheSession) {
    Session s("34020000001320000001_34020000001310000001");
    // The session has a description before the first pack: the map may fill in the size but must
    // leave the codec name alone.
    VideoInfo ps_info;
    ps_info.codec_name = "PS";
    s.media->set_video_info(ps_info);
    auto info = [&] { return *s.media->video_info(); };

    PackHandler handler(s.media, true, false);
    handler.handle(pack_of({ps::pes(0xE0, kPictures, 900000)}));
    const auto units = s.video();
    ASSERT_EQ(units.size(), 4u) << "SPS, PPS, IDR and the delimiter, all queued";
    for (const auto& u : units) EXPECT_EQ(u.timestamp, 10000u);
    EXPECT_EQ(units[2].data, (Vec{0x65, 0x88, 0x84}));
    EXPECT_EQ(*s.media->sps(), (Vec{0x67, 0x42, 0xE0, 0x1E, 0xAB}));
    EXPECT_EQ(*s.media->pps(), (Vec{0x68, 0xCE, 0x38, 0x80}));
    EXPECT_EQ(info().width, 160);
    EXPECT_EQ(info().height, 120);
    EXPECT_EQ(info().codec_name, "PS");

    // A picture spread over two PES of one pack; only the first has a PTS.
    handler.handle(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x41, 0x9A}, 903600, 900000), ps::pes(0xE0, Vec{0x77}, {})},
                           false));
    auto next = s.video();
    ASSERT_EQ(next.size(), 1u);
    // The second PES has no start code, so the payloads are joined before they are split into
    // units; split one by one, 0x77 would be lost.
    EXPECT_EQ(next[0].data, (Vec{0x41, 0x9A, 0x77}));
    EXPECT_EQ(next[0].timestamp, 10000u) << "decoding time";
    // PTS minus DTS: 3600 ticks are 40 ms.
    EXPECT_EQ(next[0].composition_time, 40u);

    // A pack without a PTS continues at the last picture's time; one without a map keeps the size.
    handler.handle(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x41, 0x9B}, {})}, false));
    next = s.video();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].timestamp, 10000u);
    EXPECT_EQ(info().width, 160);

    // The stateless form starts from 0, as nothing carries over.
    handle_last_ps(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x41, 0x9C}, {})}, false), s.media, true, false);
    EXPECT_EQ(s.video().at(0).timestamp, 0u);
}

TEST(PackHandler, H265IsRefusedAndSessionsKeepApart) {
    Session s("34020000001320000002_34020000001310000002");
    PackHandler handler(s.media, true, false);
    handler.handle(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x40, 0x01}, 90000)}, true, 0x24));
    // No map in this pack: the refusal has to be remembered from the one before.
    handler.handle(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x26, 0x01}, 93600)}, false));
    EXPECT_TRUE(s.video().empty());
    // The map turns back to H.264: video flows again.
    handler.handle(pack_of({ps::pes(0xE0, Vec{0, 0, 1, 0x65, 0x01}, 97200)}, true, 0x1B));
    EXPECT_EQ(s.video().size(), 1u);

    // Another session of the same channel: what goes into it stays there.
    Session other(s.key);
    // The key is the same, so state kept by key instead of by session would show up in the first
    // session here.
    handle_last_ps(pack_of({ps::pes(0xE0, kPictures, 90000)}), other.media, true, false);
    EXPECT_EQ(other.video().size(), 4u);
    EXPECT_TRUE(other.media->sps());
    EXPECT_FALSE(s.media->sps());
    EXPECT_TRUE(s.video().empty());
}

TEST(PackHandler, AudioFramesAndTheirConfiguration) {
    Session s("34020000001320000003_34020000001310000003");
    Vec two = adts(4, 1, 5);
    const Vec second = adts(4, 1, 6);
    two.insert(two.end(), second.begin(), second.end());
    // The answer's SDP described the audio: updated in place, its other members kept.
    AudioInfo described;
    described.payload_type = "97";
    described.codec_name = "MPEG4-GENERIC";
    s.media->set_audio_info(described);
    auto old = [&] { return *s.media->audio_info(); };

    // With the audio switch off neither the queue nor the description may change.
    PackHandler off(s.media, true, false);
    off.handle(pack_of({ps::pes(0xC0, two, 90000)}));
    EXPECT_TRUE(s.audio().empty()) << "audio switch off";
    EXPECT_EQ(old().codec_name, "MPEG4-GENERIC");

    PackHandler handler(s.media, true, true);
    handler.handle(pack_of({ps::pes(0xC0, two, 90000)}));
    auto frames = s.audio();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timestamp, 1000u);
    EXPECT_EQ(frames[1].timestamp, 1023u) << "PTS + 1024 x 1000 / 44100";
    EXPECT_EQ(frames[1].data.size(), 6u);
    const AudioInfo a = old();
    EXPECT_EQ(a.codec_name, "AAC");
    EXPECT_EQ(a.clock_rate, 44100u);
    EXPECT_EQ(a.channels, 1);
    // Object type 2, rate index 4, one channel: 00010 0100 0001 000.
    EXPECT_EQ(a.audio_specific_config, (Vec{0x12, 0x08}));
    EXPECT_EQ(a.payload_type, "97");

    // A frame cut at the end of one PES is completed by the next; the next PES's PTS belongs to
    // the first frame that begins in it.
    Vec first = adts(4, 1, 5);
    const Vec spread = adts(4, 1, 8);
    // Six bytes are less than an ADTS header, so not even the frame's length is known until the
    // next PES brings the other nine.
    first.insert(first.end(), spread.begin(), spread.begin() + 6);
    Vec rest(spread.begin() + 6, spread.end());
    const Vec third = adts(4, 1, 4);
    rest.insert(rest.end(), third.begin(), third.end());
    handler.handle(pack_of({ps::pes(0xC0, first, 180000), ps::pes(0xC0, rest, 180000 + 2 * 1024 * 90000 / 44100)}, false));
    frames = s.audio();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].timestamp, 2000u);
    EXPECT_EQ(frames[1].timestamp, 2023u);
    // The second PTS is 180000 + 4179 = 184179 ticks, or 2046 ms. The frame completed by that PES
    // began earlier and stays at 2000 + 23.
    EXPECT_EQ(frames[2].timestamp, 2046u);

    // G.711 in the map: no AAC to look for.
    handler.handle(pack_of({ps::pes(0xC0, adts(4, 1, 5), 270000)}, true, 0x1B, 0x90));
    // The payload was a valid ADTS frame, so it is the map's type that keeps it out.
    EXPECT_TRUE(s.audio().empty());
}

// No SDP has described the audio here, so the entry is made from the ADTS header alone and its
// payload type stays empty.
TEST(PackHandler, FirstAudioOfAKeyWithoutEntryInsertsOne) {
    Session s("34020000001320000004_34020000001310000004");
    handle_last_ps(pack_of({ps::pes(0xC0, adts(3, 2, 4), 90000)}), s.media, true, true);
    auto entry = s.media->audio_info();
    ASSERT_TRUE(entry);
    const AudioInfo a = *entry;
    EXPECT_EQ(a.codec_name, "AAC");
    EXPECT_EQ(a.clock_rate, 48000u);
    EXPECT_EQ(a.channels, 2);
    EXPECT_TRUE(a.payload_type.empty());
}

}  // namespace program_stream_test
