/*
 * Checks the transport stream writer by taking its output apart again with a small demuxer written
 * here. Strings from the writer go through `packets`, which splits them into 188-byte packets;
 * `pes_of` and `pes_starts` build on that to rejoin payloads by PID or to follow the continuity
 * counter, and `timestamp_at`, `pcr_at` and `frame_marks` decode what they return. Inputs come
 * from builders such as `video_meta`, `sample`, `audio_tables` and `frames`, whose sample indexes
 * must agree with the timing tables they are used with. The tests climb from tables and single
 * packets through video and audio groups to a complete segment.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "file_format/ts/writer/adts.h"
#include "file_format/ts/writer/audio.h"
#include "file_format/ts/writer/common.h"
#include "file_format/ts/writer/pes.h"
#include "file_format/ts/writer/segment.h"
#include "file_format/ts/writer/video.h"
#include "support/mp4_boxes.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ts_mux_test {

namespace ts = zeri::file_format::ts::writer;
namespace mp4 = zeri::file_format::mp4;
namespace box = zeri::test::mp4;
using namespace std::string_literals;

std::string hex(std::string_view bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that values from 0x80 up give an index of 8 to 15 after
    // the shift, not a negative one.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Hands on the pointer and length of the caller's text, which therefore has to outlive the use of
// the result. A literal goes through string_view first, so its closing zero is not counted:
// "123456789" gives 9 bytes.
ts::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// What a demuxer sees of a run of packets.
struct Packet {
    std::uint16_t pid;
    bool start;
    std::uint8_t cc;
    std::string adaptation;  // the adaptation field after its length byte
    std::string payload;
};

// Expectations here record a failure but do not stop, so a stray tail is reported and the whole
// packets before it are still returned.
std::vector<Packet> packets(std::string_view data) {
    std::vector<Packet> out;
    EXPECT_EQ(data.size() % 188, 0u);
    for (std::size_t at = 0; at + 188 <= data.size(); at += 188) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + at);
        EXPECT_EQ(p[0], 0x47);
        // The PID is 13 bits wide: the low 5 of byte 1 and the whole of byte 2. Bit 0x40 of byte 1
        // marks a unit start, so 47 41 00 reads as PID 0x100 with the start flag set.
        Packet k{static_cast<std::uint16_t>((p[1] & 0x1F) << 8 | p[2]), (p[1] & 0x40) != 0, static_cast<std::uint8_t>(p[3] & 0x0F), "", ""};
        std::size_t body = 4;
        // Bit 0x20 announces an adaptation field, whose length byte does not count itself. A
        // length of 0 still takes that one byte, so the payload then begins at 5 and has 183
        // bytes.
        if (p[3] & 0x20) {
            k.adaptation = std::string(data.substr(at + 5, p[4]));
            body = 5 + p[4];
        }
        k.payload = std::string(data.substr(at + body, 188 - body));
        out.push_back(std::move(k));
    }
    return out;
}

// The PES of one PID, cut at payload_unit_start_indicator.
std::vector<std::string> pes_of(std::string_view data, std::uint16_t pid) {
    std::vector<std::string> out;
    for (const auto& p : packets(data)) {
        if (p.pid != pid) continue;
        // A start flag opens a new PES; later payloads are appended to it. Payload seen before the
        // first start has no PES to belong to and is dropped.
        if (p.start) out.emplace_back();
        if (!out.empty()) out.back() += p.payload;
    }
    return out;
}

// The first packets of the PES of all groups, after checking that every packet is of `pid` and
// that the continuity counter runs 1, 2, ..., 15, 0, 1, ... across them.
std::vector<Packet> pes_starts(const std::vector<ts::Group>& groups, std::uint16_t pid) {
    // The groups are joined before parsing so that the counter is checked across group borders
    // too, where a writer restarting it per group would show up.
    std::string all;
    for (const auto& g : groups) all += g.bytes;
    std::vector<Packet> out;
    std::uint8_t cc = 1;
    for (auto& p : packets(all)) {
        EXPECT_EQ(p.pid, pid);
        EXPECT_EQ(p.cc, cc);
        // The counter has four bits, so 15 is followed by 0.
        cc = (cc + 1) & 0x0F;
        if (p.start) out.push_back(std::move(p));
    }
    return out;
}

// Reads the 33-bit time stamp from its five bytes, where it is split into 3, 8, 7, 8 and 7 bits
// with a marker bit of 1 at the end of bytes 0, 2 and 4. For example 31 00 01 17 71 gives 0x17 <<
// 7 | 0x38 = 2944 + 56 = 3000. The prefix in the top four bits is ignored here and checked by the
// callers.
std::uint64_t timestamp_at(std::string_view f) {
    const auto b = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(f[i])}; };
    EXPECT_EQ(b(0) & 1, 1u);
    EXPECT_EQ(b(2) & 1, 1u);
    EXPECT_EQ(b(4) & 1, 1u);
    return (b(0) >> 1 & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

// Rebuilds the 27 MHz clock from a 33-bit base at 90 kHz and a 9-bit extension, with six reserved
// bits of 1 between them. 00 00 00 00 FF 2B has base 1 and extension 256 + 43 = 299, so it gives 1
// * 300 + 299 = 599.
std::uint64_t pcr_at(std::string_view f) {
    const auto b = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(f[i])}; };
    const std::uint64_t base = b(0) << 25 | b(1) << 17 | b(2) << 9 | b(3) << 1 | b(4) >> 7;
    EXPECT_EQ(b(4) & 0x7E, 0x7Eu);
    return base * 300 + ((b(4) & 1) << 8 | b(5));
}

TEST(TsTables, PatAndPmtAreTheFixedBytes) {
    const std::string pat = ts::make_pat();
    ASSERT_EQ(pat.size(), 188u);
    // Four header bytes, the pointer byte, three bytes up to the section length and the 0x0D = 13
    // bytes it counts make 21, the last four being the CRC. EF FF carries PID 0x0FFF, which has to
    // match the PID in the PMT packet below.
    EXPECT_EQ(hex(pat.substr(0, 21)), "47 40 00 10 00 00 B0 0D 00 01 C1 00 00 00 01 EF FF 36 90 E2 3D");
    EXPECT_EQ(pat.substr(21), std::string(167, '\xFF'));

    // Stops just before the low byte of the section length, because that byte, the audio entry and
    // the CRC are where the two tables differ.
    const std::string head = "47 4F FF 10 00 02 B0 ";
    const std::string common =
        " 00 01 C1 00 00 E1 00 F0 11 25 0F FF FF 49 44 33 20 FF 49 44 33 20 00 1F 00 01 15 E1 02 F0 0F 26 0D FF FF 49 44 33 20 FF "
        "49 44 33 20 00 0F 1B E1 00 F0 00";
    const std::string video_only = ts::make_pmt(false);
    ASSERT_EQ(video_only.size(), 188u);
    // 0x37 = 55 bytes follow the length field, and the 8 bytes up to and including it bring the
    // table to 63; the rest of the packet is 0xFF.
    EXPECT_EQ(hex(video_only.substr(0, 63)), head + "37" + common + " 2B 0E 51 93");
    EXPECT_EQ(video_only.substr(63), std::string(125, '\xFF'));
    const std::string with_audio = ts::make_pmt(true);
    ASSERT_EQ(with_audio.size(), 188u);
    // The audio entry 0F E1 01 F0 00 names PID 0x0101 and adds five bytes, so the length rises
    // from 0x37 to 0x3C and the padding starts at 68 instead of 63.
    EXPECT_EQ(hex(with_audio.substr(0, 68)), head + "3C" + common + " 0F E1 01 F0 00 D2 7F 16 89");
    EXPECT_EQ(with_audio.substr(68), std::string(120, '\xFF'));

    EXPECT_EQ(ts::crc32_mpeg2(bytes_of("123456789")), 0x0376E6E7u);  // the algorithm's check value
}

TEST(TsPackets, ShortPayloadsArePaddedByTheAdaptationField) {
    struct Case {
        std::size_t len;
        std::string head;  // the bytes before the payload
    };
    // A packet has 184 bytes after its header. One byte short is filled by a length byte of 0
    // alone, two by a length of 1 and a flags byte, and only from three on does 0xFF stuffing
    // appear. For a payload of 1 the length is 0xB6 = 182: one flags byte and 181 of stuffing.
    const Case cases[] = {
        {184, "47 01 01 17"},
        {183, "47 01 01 37 00"},
        {182, "47 01 01 37 01 00"},
        {181, "47 01 01 37 02 00 FF"},
        {1, "47 01 01 37 B6 00" + [] {
             std::string s;
             for (int i = 0; i < 181; ++i) s += " FF";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        const std::string payload(c.len, '\x5A');
        const std::string p = ts::make_ts_packet(0x0101, 0x27, bytes_of(payload));  // only the low 4 bits count
        ASSERT_EQ(p.size(), 188u) << c.len;
        EXPECT_EQ(hex(p.substr(0, 188 - c.len)), c.head) << c.len;
        EXPECT_EQ(p.substr(188 - c.len), payload) << c.len;
    }
}

TEST(TsClocks, TimestampsAndPcrFields) {
    // Besides zero and small values, the set has one with bits spread over all five bytes and the
    // largest that 33 bits can hold, so a wrong shift or mask in either field shows.
    for (std::uint64_t v : {0ull, 1ull, 90000ull, 0x1'2345'6789ull, (1ull << 33) - 1}) {
        std::string f;
        ts::append_pes_timestamp(f, 0x3, v);
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(static_cast<std::uint8_t>(f[0]) >> 4, 0x3);
        EXPECT_EQ(timestamp_at(f), v);
        std::string pcr;
        // 299 is the largest extension, since 300 ticks of 27 MHz make one tick of the base. A
        // carry into the base or a lost ninth bit would change the value read back.
        ts::append_pcr(pcr, v * 300 + 299);
        ASSERT_EQ(pcr.size(), 6u);
        EXPECT_EQ(pcr_at(pcr), v * 300 + 299);
    }
    std::string wrapped;
    ts::append_pes_timestamp(wrapped, 0x2, (1ull << 33) + 5);  // the low 33 bits
    EXPECT_EQ(timestamp_at(wrapped), 5u);

    // Exact: 3/10 s is 27000 ticks, which a double product would truncate to 26999.
    EXPECT_EQ(ts::to_clock(3, 10, ts::kPesClock), 27000u);
    // Fractions are cut off, not rounded: 1024 * 90000 / 44100 is about 2089.8.
    EXPECT_EQ(ts::to_clock(1024, 44100, ts::kPesClock), 2089u);
    EXPECT_EQ(ts::to_clock(512, 12800, ts::kPcrClock), 1080000u);
    // A timescale of 0 gives 0 in place of a division by zero.
    EXPECT_EQ(ts::to_clock(5, 0, ts::kPesClock), 0u);
    // A product too large for 64 bits stays at the largest value and does not wrap round to a
    // small time.
    EXPECT_EQ(ts::to_clock(~0ull, 1, ts::kPcrClock), ~0ull);
}

// Video at 90 kHz, 3000 ticks a frame; sample 0 and 16 are sync samples.
mp4::Mp4Meta video_meta(std::uint32_t n) {
    mp4::Mp4Meta m;
    m.timescale = 90000;
    m.stts = {{n, 3000}};
    for (std::uint32_t i = 0; i < n; ++i) {
        m.timestamps.push_back(i * 3000ull);
        m.stsz.push_back({0, i, 0});
    }
    // This table numbers samples from one, so 17 stands for index 16. The list is the same for a
    // small `n`, where 17 matches no sample.
    m.stss = {1, 17};
    m.avc1.sps.assign(box::kTestSps.begin(), box::kTestSps.end());
    m.avc1.pps.assign(box::kTestPps.begin(), box::kTestPps.end());
    // Has to equal the `size` given to `sample`, or the length fields are read at the wrong width.
    m.avc1.nal_length_size = 4;
    return m;
}

// A sample of NAL units, each with a length field of `size` bytes.
mp4::Sample sample(std::uint32_t index, const std::vector<std::string>& nals, unsigned size = 4) {
    mp4::Sample s;
    // The index ties the data to its row in the meta tables, which decides its times and whether
    // it counts as a sync sample.
    s.index = index;
    for (const auto& nal : nals) {
        // Writes the length with the high byte first; a NAL of 300 bytes with `size` 2 gets 01 2C.
        // The NAL has to be short enough for the chosen width, at most 255 bytes for `size` 1.
        for (unsigned i = size; i-- > 0;) s.data.push_back(static_cast<std::uint8_t>(nal.size() >> (8 * i)));
        s.data.insert(s.data.end(), nal.begin(), nal.end());
    }
    return s;
}

// A NAL of `n` bytes in all, its header byte 0x41 (a non-IDR slice) included, so `n` must be at
// least 1. The filler has no zeros that could be taken for a start code.
std::string slice(std::size_t n) { return "\x41" + std::string(n - 1, '\x9A'); }

TEST(TsVideo, EachSampleIsAnAccessUnitInOnePes) {
    const auto meta = video_meta(20);
    const std::vector<mp4::Sample> samples{sample(0, {"\x65\x88\x84"}), sample(1, {"\x09\x10", slice(5), std::string("\x06\x05", 2)})};
    auto groups = ts::make_ts_group_by_pts(meta, samples);
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 2u);

    const auto pes0 = pes_of((*groups)[0].bytes, 0x0100);
    ASSERT_EQ(pes0.size(), 1u);
    // The s suffix keeps the zeros inside these literals; as plain C strings they would end at the
    // first one. A sync sample gets a delimiter and both parameter sets ahead of its own NAL
    // units.
    const std::string es0 = "\x00\x00\x00\x01\x09\xF0"s + "\x00\x00\x00\x01"s + std::string(box::kTestSps) + "\x00\x00\x00\x01"s +
                            std::string(box::kTestPps) + "\x00\x00\x00\x01\x65\x88\x84"s;
    // The PES length counts what follows its own two bytes: two flag bytes, the header length byte
    // and ten bytes of time stamps make 13. With the six bytes before them the elementary stream
    // starts at 19.
    const std::size_t len = es0.size() + 13;
    EXPECT_EQ(hex(pes0[0].substr(0, 9)), "00 00 01 E0 " + hex(std::string{static_cast<char>(len >> 8), static_cast<char>(len)}) + " 84 C0 0A");
    EXPECT_EQ(pes0[0].substr(19), es0);

    // A non-sync sample: its own delimiter dropped, no parameter sets, the others kept in order.
    const auto pes1 = pes_of((*groups)[1].bytes, 0x0100);
    ASSERT_EQ(pes1.size(), 1u);
    EXPECT_EQ(pes1[0].substr(19), "\x00\x00\x00\x01\x09\xF0"s + "\x00\x00\x00\x01"s + slice(5) + "\x00\x00\x00\x01\x06\x05"s);
    EXPECT_EQ((*groups)[1].pts, 3000u);
    EXPECT_EQ((*groups)[1].dts, 3000u);
    EXPECT_EQ(timestamp_at(pes1[0].substr(9, 5)), 3000u);
    // The prefix is 3 for a PTS that a DTS follows, and 1 for that DTS.
    EXPECT_EQ(static_cast<std::uint8_t>(pes1[0][9]) >> 4, 0x3);
    EXPECT_EQ(timestamp_at(pes1[0].substr(14, 5)), 3000u);
    EXPECT_EQ(static_cast<std::uint8_t>(pes1[0][14]) >> 4, 0x1);
}

TEST(TsVideo, FirstPacketsCarryThePcrAndFillWithoutContinuationAt176Bytes) {
    const auto meta = video_meta(20);
    // PES = 19 header bytes + 6 delimiter + 4 start code + NAL: 147 gives 176 bytes.
    struct Case {
        std::size_t nal;
        std::size_t packets;
        std::uint8_t adaptation_length;
    };
    // The first packet has 188 - 4 - 1 - 7 = 176 bytes of room, as flags and PCR take seven. A NAL
    // of 146 leaves one byte to stuff, 148 spills one byte into a second packet, 147 + 184 fills
    // that second packet exactly and 147 + 183 leaves it one byte short.
    for (const Case& c : {Case{147, 1, 7}, Case{146, 1, 8}, Case{148, 2, 7}, Case{147 + 184, 2, 7}, Case{147 + 183, 2, 7}}) {
        auto groups = ts::make_ts_group_by_pts(meta, std::vector{sample(5, {slice(c.nal)})});
        ASSERT_TRUE(groups);
        const auto ps = packets((*groups)[0].bytes);
        ASSERT_EQ(ps.size(), c.packets) << c.nal;
        EXPECT_TRUE(ps[0].start);
        ASSERT_EQ(ps[0].adaptation.size(), c.adaptation_length) << c.nal;
        // 0xD0 combines discontinuity (0x80), random access (0x40) and PCR (0x10). Sample 5 is not
        // a sync sample, so the random access flag follows the place in the segment, not the sync
        // table.
        EXPECT_EQ(static_cast<std::uint8_t>(ps[0].adaptation[0]), 0xD0);  // first sample of the segment
        // The PCR equals the decoding time: sample 5 is at 15000 ticks of 90 kHz, which is 4500000
        // ticks of 27 MHz.
        EXPECT_EQ(pcr_at(ps[0].adaptation.substr(1, 6)), 5 * 3000u * 300);
        EXPECT_EQ(ps[0].adaptation.substr(7), std::string(c.adaptation_length - 7, '\xFF')) << c.nal;
        if (c.packets == 2) {
            EXPECT_FALSE(ps[1].start);
        }
    }
    // A continuation piece of 183 bytes gets an empty adaptation field.
    auto groups = ts::make_ts_group_by_pts(meta, std::vector{sample(5, {slice(147 + 183)})});
    ASSERT_TRUE(groups);
    const auto ps = packets((*groups)[0].bytes);
    // The 3 in 0x32 says adaptation field and payload, the 2 is the counter after the first
    // packet's 1, and the final 00 is the length of the empty field.
    EXPECT_EQ(hex((*groups)[0].bytes.substr(188, 5)), "47 01 00 32 00");
    EXPECT_EQ(ps[1].payload.size(), 183u);
}

TEST(TsVideo, CountersFlagsAndClocksAcrossASegment) {
    const auto meta = video_meta(40);
    std::vector<mp4::Sample> samples;
    // Every third sample needs at least three packets and the others one, so the 20 samples give
    // at least 34 packets and the counter wraps more than once. Starting at sample 10 also keeps
    // segment position and sample index apart.
    for (std::uint32_t i = 0; i < 20; ++i) samples.push_back(sample(i + 10, {slice(i % 3 == 0 ? 400 : 50)}));
    auto groups = ts::make_ts_group_by_pts(meta, samples);
    ASSERT_TRUE(groups);
    const auto starts = pes_starts(*groups, 0x0100);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // PCR on every sample, discontinuity and random access on the first only
        EXPECT_EQ(static_cast<std::uint8_t>(starts[i].adaptation[0]), i == 0 ? 0xD0 : 0x10);
        EXPECT_EQ(pcr_at(starts[i].adaptation.substr(1, 6)), (i + 10) * 3000 * 300);
    }
    // Without this count the loop above would pass on an empty list.
    EXPECT_EQ(starts.size(), 20u);
    // Sample 16 is a sync sample: it gets the parameter sets, its neighbours do not.
    EXPECT_NE(pes_of((*groups)[6].bytes, 0x100)[0].find(std::string(box::kTestSps)), std::string::npos);
    // Group 6 holds sample 16 because the segment starts at sample 10; group 5 is sample 15.
    EXPECT_EQ(pes_of((*groups)[5].bytes, 0x100)[0].find(std::string(box::kTestSps)), std::string::npos);

    // The next segment starts its counter at 1 again.
    auto next = ts::make_ts_group_by_pts(meta, std::vector{sample(30, {slice(10)})});
    ASSERT_TRUE(next);
    // Segments are built independently of each other, so nothing carries the counter over from the
    // 20 samples before.
    EXPECT_EQ(packets((*next)[0].bytes)[0].cc, 1);
}

TEST(TsVideo, PesLengthIsZeroFrom65536Bytes) {
    const auto meta = video_meta(3);
    // elementary stream = 6 + 4 + NAL
    for (auto [es, want] : {std::pair{65522u, 65535u}, std::pair{65523u, 0u}, std::pair{70000u, 0u}}) {
        // Sample 1 is not a sync sample, so no parameter sets enter the sum, and a NAL of `es` -
        // 10 gives exactly `es` bytes.
        auto groups = ts::make_ts_group_by_pts(meta, std::vector{sample(1, {slice(es - 10)})});
        ASSERT_TRUE(groups);
        const auto pes = pes_of((*groups)[0].bytes, 0x100);
        ASSERT_EQ(pes.size(), 1u);
        // The field has 16 bits and counts 13 header bytes as well: 65522 + 13 = 65535 still fits,
        // 65523 + 13 does not and is written as 0, which the format allows for video.
        EXPECT_EQ(static_cast<std::uint8_t>(pes[0][4]) << 8 | static_cast<std::uint8_t>(pes[0][5]), static_cast<int>(want)) << es;
        // The data is complete even where the length is written as 0.
        EXPECT_EQ(pes[0].size(), 19 + es);
    }
}

TEST(TsVideo, PresentationTimesFollowTheCompositionOffsets) {
    auto meta = video_meta(4);
    meta.composition_offsets = {6000, -3000, 0, 3000};
    meta.composition_shift = 3000;  // the reader's shift for the -3000
    std::vector<mp4::Sample> samples;
    for (std::uint32_t i = 0; i < 4; ++i) samples.push_back(sample(i, {slice(8)}));
    auto groups = ts::make_ts_group_by_pts(meta, samples);
    ASSERT_TRUE(groups);
    // PTS is the decoding time plus offset plus shift: 0 + 6000 + 3000, 3000 - 3000 + 3000, 6000 +
    // 0 + 3000 and 9000 + 3000 + 3000. Without the shift, sample 1 would be presented before it is
    // decoded.
    const std::uint64_t pts[] = {9000, 3000, 9000, 15000};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto pes = pes_of((*groups)[i].bytes, 0x100)[0];
        EXPECT_EQ(timestamp_at(pes.substr(9, 5)), pts[i]) << i;
        EXPECT_EQ(timestamp_at(pes.substr(14, 5)), i * 3000) << i;
        EXPECT_EQ((*groups)[i].pts, pts[i]);
        EXPECT_GE((*groups)[i].pts, (*groups)[i].dts);
    }
}

TEST(TsVideo, LengthFieldsOfEverySizeAndBrokenSamples) {
    for (unsigned size : {1u, 2u, 3u, 4u}) {
        auto meta = video_meta(3);
        meta.avc1.nal_length_size = static_cast<std::uint8_t>(size);
        auto s = sample(1, {slice(7), slice(3)}, size);
        s.data.push_back(0);  // a trailing byte: too short for a length field, or a length of 0
        auto groups = ts::make_ts_group_by_pts(meta, std::vector{s});
        ASSERT_TRUE(groups) << size;
        EXPECT_EQ(pes_of((*groups)[0].bytes, 0x100)[0].substr(19),
                  "\x00\x00\x00\x01\x09\xF0\x00\x00\x00\x01"s + slice(7) + "\x00\x00\x00\x01"s + slice(3))
            << size;
    }
    auto meta = video_meta(3);
    auto past = sample(1, {slice(7)});
    // The length field still says 7 but only six bytes follow, so the sample is refused instead of
    // being written cut short.
    past.data.resize(past.data.size() - 1);
    EXPECT_FALSE(ts::make_ts_group_by_pts(meta, std::vector{past}));
    EXPECT_FALSE(ts::make_ts_group_by_pts(meta, std::vector{sample(3, {slice(7)})}));  // no such sample
    // With a width of 0 no length could be read at all, so this is an error too.
    meta.avc1.nal_length_size = 0;
    EXPECT_FALSE(ts::make_ts_group_by_pts(meta, std::vector{sample(1, {slice(7)})}));
}

// An empty `config` stands for an entry without decoder configuration, where the header has to be
// worked out from the codec text, channels and rate.
mp4::Mp4a mp4a(std::string codec, std::uint16_t channels, std::uint16_t rate, std::string config = "") {
    return {std::move(codec), std::vector<std::uint8_t>(config.begin(), config.end()), channels, rate};
}

TEST(Adts, FixedHeaderFromTheEntry) {
    struct Case {
        const char* name;
        mp4::Mp4a entry;
        const char* want;  // nullptr: no header
    };
    // In FF F1 50 80 the 0x50 holds the object type less one in two bits (LC gives 01) and then
    // the rate index 4 for 44100. The channel count has three bits across bytes 2 and 3, so 6
    // channels turn 50 80 into 4D 80 (with rate index 3), and 8 cannot be written. Object type 23
    // is refused for the same reason: it does not fit two bits.
    const Case cases[] = {
        {"LC 44100 stereo", mp4a("mp4a.40.2", 2, 44100), "FF F1 50 80"},
        {"MPEG-2 AAC", mp4a("mp4a.67.2", 2, 44100), "FF F9 50 80"},
        {"LC 48000, 6 channels", mp4a("mp4a.40.2", 6, 48000), "FF F1 4D 80"},
        {"no object type", mp4a("mp4a.40", 2, 44100), "FF F1 10 80"},
        // SBR is announced as LC at the core rate: half the entry's rate
        {"HE-AAC without config", mp4a("mp4a.40.5", 1, 48000), "FF F1 58 40"},
        {"HE-AAC v2 without config", mp4a("mp4a.40.29", 2, 44100), "FF F1 5C 80"},
        {"LC config", mp4a("mp4a.40.2", 2, 44100, box::aac_lc_config(44100, 2)), "FF F1 50 80"},
        {"the config wins over the entry", mp4a("mp4a.40.2", 2, 8000, box::aac_lc_config(48000, 1)), "FF F1 4C 40"},
        {"HE-AAC config: its core", mp4a("mp4a.40.5", 1, 44100, box::he_aac_config(22050, 1)), "FF F1 5C 40"},
        {"a program config element: the entry's channels", mp4a("mp4a.40.2", 2, 44100, box::aac_lc_config(44100, 0)), "FF F1 50 80"},
        {"no audio object type", mp4a("mp4a.40.x", 2, 44100), nullptr},
        {"no codec", mp4a("", 2, 44100), nullptr},
        {"short codec text", mp4a("mp4a.", 2, 44100), nullptr},
        {"object type beyond ADTS", mp4a("mp4a.40.23", 2, 44100), nullptr},
        {"rate outside the table", mp4a("mp4a.40.2", 2, 50000), nullptr},
        {"eight channels", mp4a("mp4a.40.2", 8, 44100), nullptr},
        {"no channels", mp4a("mp4a.40.2", 0, 44100), nullptr},
    };
    for (const auto& c : cases) {
        const auto fixed = ts::make_header_fixed28bit(c.entry);
        if (!c.want) {
            EXPECT_FALSE(fixed) << c.name;
            // There is no header to look at in these cases, so the comparison below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(fixed) << c.name;
        EXPECT_EQ(hex(std::string(fixed->begin(), fixed->end())), c.want) << c.name;
    }
}

TEST(Adts, FrameHeaders) {
    const ts::AdtsFixed fixed{0xFF, 0xF1, 0x50, 0x80};
    const auto h = ts::make_adts_header(fixed, 371);
    // The length given leaves out the 7 header bytes, the length written counts them: 371 + 7 =
    // 378 = 0x2F * 8 + 2, the 2 being the top three bits of 5F.
    EXPECT_EQ(hex(std::string(h.begin(), h.end())), "FF F1 50 80 2F 5F FC");
    const auto largest = ts::make_adts_header(fixed, ts::kMaxAdtsFrame);
    // All 13 length bits are set here, 8191 bytes with the header, so the largest frame is 8184
    // bytes.
    EXPECT_EQ(hex(std::string(largest.begin(), largest.end())), "FF F1 50 83 FF FF FC");

    const auto pes = ts::make_audio_pes_header(0x12345, 100);
    const std::string p(pes.begin(), pes.end());
    // 0x6C = 108 is three bytes of flags and header length, five of PTS and the 100 of data. Flags
    // of 80 announce a PTS without a DTS, for which the prefix is 2 and not 3.
    EXPECT_EQ(hex(p.substr(0, 9)), "00 00 01 C0 00 6C 84 80 05");
    EXPECT_EQ(static_cast<std::uint8_t>(p[9]) >> 4, 0x2);
    EXPECT_EQ(timestamp_at(p.substr(9)), 0x12345u);
}

// Audio at 90 kHz so that times read as they are.
mp4::SampleTables audio_tables(const std::vector<std::uint64_t>& times) {
    mp4::SampleTables t;
    t.timescale = 90000;
    t.timestamps = times;
    return t;
}

std::vector<mp4::Sample> frames(std::size_t n, std::size_t size) {
    std::vector<mp4::Sample> out;
    // Each frame is filled with its own index, so `frame_marks` can tell from one byte which frame
    // it has found.
    for (std::uint32_t i = 0; i < n; ++i) out.push_back({std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)), i});
    return out;
}

// The frames of an audio PES: their first bytes, by the ADTS headers.
std::vector<int> frame_marks(const std::string& pes) {
    std::vector<int> out;
    // An audio PES header with only a PTS is 9 + 5 = 14 bytes, and the first ADTS header follows
    // it.
    for (std::size_t at = 14; at + 7 <= pes.size();) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(pes[at + i]); };
        EXPECT_EQ(b(0), 0xFF);
        // The 13-bit length covers the ADTS header too, so adding it leads straight to the next
        // header. Byte 7 is the first one of the frame itself.
        const std::size_t len = (b(3) & 3u) << 11 | b(4) << 3 | b(5) >> 5;
        out.push_back(b(7));
        at += len;
    }
    return out;
}

const ts::AdtsFixed kFixed{0xFF, 0xF1, 0x50, 0x80};

TEST(TsAudio, FramesGoToTheIntervalOfTheVideoSampleTheyStartIn) {
    const std::vector<std::uint64_t> video_dts{5000, 8000, 11000};
    // 0 lies before the first video sample, 8000 on a boundary, 20000 after the last
    const auto tables = audio_tables({0, 2000, 6000, 8000, 12000, 20000});
    auto groups = ts::make_ts_group_by_pts(video_dts, kFixed, tables, frames(6, 30));
    ASSERT_TRUE(groups) << groups.error();
    ASSERT_EQ(groups->size(), 3u);
    // An interval runs from one video time up to but not including the next, so 8000 opens the
    // second. The first and last are open outward: 0 joins the first group although it lies before
    // 5000, and 20000 joins the last.
    const std::vector<std::vector<int>> want{{0, 1, 2}, {3}, {4, 5}};
    const std::uint64_t pts[] = {0, 8000, 12000};  // each PES at its first frame's own time
    for (std::size_t i = 0; i < 3; ++i) {
        const auto pes = pes_of((*groups)[i].bytes, 0x101);
        ASSERT_EQ(pes.size(), 1u) << i;
        EXPECT_EQ(frame_marks(pes[0]), want[i]) << i;
        EXPECT_EQ(timestamp_at(pes[0].substr(9, 5)), pts[i]) << i;
        EXPECT_EQ((*groups)[i].pts, pts[i]);
    }
}

TEST(TsAudio, EmptyIntervalsKeepThePairingAndTheLastFrameEndsTheGroups) {
    const std::vector<std::uint64_t> video_dts{0, 100, 200, 3000, 6000, 9000};
    // Frame 0 falls into the interval from 0 to 100 and frame 1, at 3500, into the one from 3000
    // to 6000.
    auto groups = ts::make_ts_group_by_pts(video_dts, kFixed, audio_tables({0, 3500}), frames(2, 10));
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 4u);  // nothing after the interval of the last frame
    EXPECT_FALSE((*groups)[0].bytes.empty());
    // Intervals without audio still give a group, so that audio group i keeps standing beside
    // video group i.
    EXPECT_TRUE((*groups)[1].bytes.empty());
    EXPECT_TRUE((*groups)[2].bytes.empty());
    EXPECT_EQ(frame_marks(pes_of((*groups)[3].bytes, 0x101)[0]), std::vector<int>{1});

    // No video times or no audio frames is a success with no groups, not an error.
    EXPECT_TRUE(ts::make_ts_group_by_pts({}, kFixed, audio_tables({0}), frames(1, 10))->empty());
    EXPECT_TRUE(ts::make_ts_group_by_pts(video_dts, kFixed, audio_tables({}), {})->empty());
}

TEST(TsAudio, PacketLayoutCountersAndFlags) {
    // PES = 14 + 7 + frame: 161 fills one packet exactly, 160 leaves one stuffing byte.
    for (auto [size, adaptation] : {std::pair{161u, 1u}, std::pair{160u, 2u}, std::pair{162u, 1u}}) {
        auto groups = ts::make_ts_group_by_pts(std::vector<std::uint64_t>{0}, kFixed, audio_tables({0}), frames(1, size));
        ASSERT_TRUE(groups);
        const auto ps = packets((*groups)[0].bytes);
        ASSERT_EQ(ps.size(), size > 161 ? 2u : 1u) << size;
        EXPECT_EQ(ps[0].adaptation.size(), adaptation) << size;
        // Discontinuity and random access as for video, but without the 0x10 bit: audio carries no
        // PCR. The field is then a single flags byte, which leaves 188 - 4 - 1 - 1 = 182 bytes for
        // payload.
        EXPECT_EQ(static_cast<std::uint8_t>(ps[0].adaptation[0]), 0xC0);
        EXPECT_EQ(ps[0].adaptation.substr(1), std::string(adaptation - 1, '\xFF'));
    }

    std::vector<std::uint64_t> video_dts, times;
    for (std::uint64_t i = 0; i < 30; ++i) video_dts.push_back(i * 3000), times.push_back(i * 3000);
    auto groups = ts::make_ts_group_by_pts(video_dts, kFixed, audio_tables(times), frames(30, 300));
    ASSERT_TRUE(groups);
    const auto starts = pes_starts(*groups, 0x0101);
    // Later starts keep the flags byte with no flag set. Each PES of 14 + 7 + 300 bytes takes two
    // packets, so the counter goes round several times over the 30 frames.
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(static_cast<std::uint8_t>(starts[i].adaptation[0]), i == 0 ? 0xC0 : 0x00);
    EXPECT_EQ(starts.size(), 30u);
}

TEST(TsAudio, APesHoldsWhatItsLengthCanTell) {
    // 40 frames of 2000 bytes in one interval: 80280 bytes of ADTS, more than one PES can announce.
    std::vector<std::uint64_t> times;
    for (std::uint64_t i = 0; i < 40; ++i) times.push_back(i * 100);
    auto groups = ts::make_ts_group_by_pts(std::vector<std::uint64_t>{0}, kFixed, audio_tables(times), frames(40, 2000));
    ASSERT_TRUE(groups);
    const auto pes = pes_of((*groups)[0].bytes, 0x101);
    // At most 32 of these frames fit one PES: 8 + 32 * 2007 = 64232, while 33 would need 66239 and
    // exceed 65535.
    ASSERT_EQ(pes.size(), 2u);
    std::vector<int> marks;
    for (const auto& p : pes) {
        const std::size_t len = static_cast<std::uint8_t>(p[4]) << 8 | static_cast<std::uint8_t>(p[5]);
        // Unlike video, an audio PES must state its true length, which leaves out the six bytes up
        // to and including the length field.
        EXPECT_EQ(len + 6, p.size());
        const auto m = frame_marks(p);
        // The second PES takes the time of its own first frame, not that of the interval.
        EXPECT_EQ(timestamp_at(p.substr(9, 5)), static_cast<std::uint64_t>(m.front()) * 100);
        marks.insert(marks.end(), m.begin(), m.end());
    }
    std::vector<int> all(40);
    std::iota(all.begin(), all.end(), 0);
    // Frames come out once each and in order across the split.
    EXPECT_EQ(marks, all);

    // A frame that ADTS cannot announce fails the segment.
    EXPECT_FALSE(ts::make_ts_group_by_pts(std::vector<std::uint64_t>{0}, kFixed, audio_tables({0}), frames(1, ts::kMaxAdtsFrame + 1)));
    EXPECT_TRUE(ts::make_ts_group_by_pts(std::vector<std::uint64_t>{0}, kFixed, audio_tables({0}), frames(1, ts::kMaxAdtsFrame)));
    EXPECT_FALSE(ts::make_ts_group_by_pts(std::vector<std::uint64_t>{0}, kFixed, audio_tables({0}), frames(2, 10)));  // sample 1 unknown
}

TEST(TsSegment, PatPmtThenVideoAndAudioGroupsInTurn) {
    auto meta = video_meta(20);
    meta.audio.emplace();
    // Assigns only the timing part of the track through its base class; the codec entry is set
    // separately on the next line.
    static_cast<mp4::SampleTables&>(*meta.audio) = audio_tables({0, 1000, 2000, 3000, 4000, 5000, 6000, 7000});
    meta.audio->mp4a = mp4a("mp4a.40.2", 2, 44100);
    std::vector<mp4::Sample> video;
    for (std::uint32_t i = 0; i < 3; ++i) video.push_back(sample(i, {slice(300)}));
    const auto audio = frames(8, 100);

    // Writes one letter per PES start and per packet with a PID below 0x100, so continuation
    // packets do not blur the order. A PID that is none of the three named ones is shown as A.
    const auto order = [](const std::string& seg) {
        std::string out;
        for (const auto& p : packets(seg))
            if (p.start || p.pid < 0x100) out += p.pid == 0 ? 'P' : p.pid == 0xFFF ? 'M' : p.pid == 0x100 ? 'V' : 'A';
        return out;
    };
    auto seg = ts::make_segment(meta, video, audio);
    ASSERT_TRUE(seg) << seg.error();
    EXPECT_EQ(seg->substr(0, 188), ts::make_pat());
    EXPECT_EQ(seg->substr(188, 188), ts::make_pmt(true));
    // Video times 0, 3000 and 6000 share out the eight audio frames as 3, 3 and 2, so each video
    // PES is followed by one audio PES.
    EXPECT_EQ(order(*seg), "PMVAVAVA");

    // No audio list, or audio that ADTS cannot tell: video only, and the PMT says so.
    seg = ts::make_segment(meta, video, std::nullopt);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->substr(188, 188), ts::make_pmt(false));
    EXPECT_EQ(order(*seg), "PMVVV");
    meta.audio->mp4a = mp4a("mp4a.40.x", 2, 44100);
    seg = ts::make_segment(meta, video, audio);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->substr(188, 188), ts::make_pmt(false));
    EXPECT_EQ(order(*seg), "PMVVV");
    // The reader lines the audio up with the video's presentation shift: the muxer shifts nothing
    // a second time.
    meta.audio->mp4a = mp4a("mp4a.40.2", 2, 44100);
    meta.composition_shift = 1800;  // 1800 ticks of 90 kHz
    seg = ts::make_segment(meta, video, audio);
    ASSERT_TRUE(seg);
    // The first audio frame keeps its table time of 0 although the shift is 1800.
    EXPECT_EQ(timestamp_at(pes_of(*seg, 0x101)[0].substr(9, 5)), 0u);
    // The tables end at sample 19, so an unknown video sample fails the whole segment, not only
    // its group.
    EXPECT_FALSE(ts::make_segment(meta, std::vector{sample(30, {slice(3)})}, audio));
}

}  // namespace ts_mux_test
