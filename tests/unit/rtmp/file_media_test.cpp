// What the file publishers make of a file's media: the TS reader's access units cut down to
// slices, the samples of MP4 tables in milliseconds and their sending order, and the bytes of the
// sequence headers and of the video and audio messages the packet writer makes.
#include <gtest/gtest.h>

#include "file_format/ts/es_demux.h"
#include "rtmp/mp4_file_client.h"
#include "rtmp/packet_writer.h"
#include "rtmp/ts_file_client.h"
#include "support/rtmp_chunks.h"
#include "support/ts_fixtures.h"

namespace file_media_test {

using namespace zeri::rtmp;
using zeri::test::hex;
namespace mp4 = zeri::file_format::mp4;

Buffer bytes(std::string_view hex_text) { return hex(hex_text); }

// The result has no separators and upper-case digits; some expectations are compared with this
// text directly, so both matter.
std::string show(const Buffer& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02X}", c);
    return out;
}

std::string show(ByteView b) { return show(Buffer(b.begin(), b.end())); }

// The TS publisher's video path: the TS reader's access units of one PES, each cut down to its
// slices. Frames are cut at delimiters, parameter sets and SEI stay out, a frame without slices
// is dropped.
TEST(TsFileMedia, ReaderAccessUnitsCutToSlices) {
    namespace fx = zeri::test::ts;
    namespace ts = zeri::file_format::ts;
    // One expected frame: each slice in hex behind its own length, four bytes big-endian, with the
    // start codes gone. A slice 6588 reads 00000002 6588.
    struct Frame {
        const char* data;
        bool key;
    };
    struct Case {
        const char* name;
        const char* stream;
        std::vector<Frame> frames;
    };
    // The last two rows mark the border of the start code search. In the nine bytes 000001 6588
    // 000001 41 the second code starts at offset 5, where the last four bytes begin, so one unit
    // of 6 bytes results. With one byte more the last four begin at 6, and the code at 5 splits
    // the stream.
    const Case cases[] = {
        {"delimiters cut frames; parameter sets and SEI stay out",
         "00000001 09F0 00000001 6742 00000001 68CE 000001 6588 00000001 09F0 000001 4199",
         {{"00000002 6588", true}, {"00000002 4199", false}}},
        {"no delimiter: one frame of every slice", "000001 0601 000001 6588 000001 4199AA",
         {{"00000002 6588 00000003 4199AA", true}}},
        {"four bytes or fewer: one unit", "6588AA", {{"00000003 6588AA", true}}},
        {"only SEI, SPS and PPS: no frame", "00000001 09F0 000001 0601 000001 6742 000001 68CE", {}},
        {"a delimiter alone: no frame", "00000001 09F0", {}},
        {"bytes before the first start code are a unit", "4199 000001 4188", {{"00000002 4199 00000002 4188", false}}},
        {"a start code in the last four bytes is not looked for", "000001 6588 000001 41",
         {{"00000006 6588 000001 41", true}}},
        {"a start code with two bytes after it is", "000001 6588 000001 4199", {{"00000002 6588 00000002 4199", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = bytes(c.stream);
        // The PES alone in one packet, the rest of the packet stuffing in its adaptation field.
        const std::string pes = fx::pes_header(0xE0, 3600) + std::string(stream.begin(), stream.end());
        // The PAT leads to the PMT, and the PMT names the video PID before its PES comes. A
        // 188-byte packet less its 4-byte header and the adaptation field's length byte leaves 183
        // bytes for stuffing and PES together; a longer PES would make the subtraction wrap.
        const std::string packets = fx::pat_packet() + fx::pmt_packet({{0x1B, fx::kVideoPid}}) +
                                    fx::packet(fx::kVideoPid, true, pes, static_cast<std::uint8_t>(183 - pes.size()));
        ts::EsDemuxer reader;
        std::vector<std::pair<VideoFrame, std::uint64_t>> frames;
        // The units are views into the packet's bytes, so the frame is built before the callback
        // returns. An access unit without slices adds nothing, which is how some rows come to zero
        // frames.
        reader.on_packet = [&](const zeri::file_format::MediaPacket& p) {
            std::vector<ByteView> units;
            zeri::file_format::for_each_nal_unit(as_view(p.bytes), 4, [&](ByteView u) { units.push_back(u); });
            if (auto frame = combin_nalu_list_to_frame(units)) frames.emplace_back(std::move(*frame), p.pts);
        };
        for (std::size_t at = 0; at < packets.size(); at += ts::kTsPacket)
            ASSERT_TRUE(reader.push(std::span<const std::uint8_t, ts::kTsPacket>(
                reinterpret_cast<const std::uint8_t*>(packets.data() + at), ts::kTsPacket)));
        // No later packet starts another PES to show that this one is over, so the end is told
        // before the frames are counted.
        reader.end_of_file();
        ASSERT_EQ(frames.size(), c.frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(show(frames[i].first.data), show(bytes(c.frames[i].data))) << i;
            EXPECT_EQ(frames[i].first.is_key, c.frames[i].key) << i;
            EXPECT_EQ(frames[i].second, 3600u) << i;  // every access unit with its PES's time
        }
    }
}

TEST(FileMedia, SequenceHeaderBytes) {
    mp4::AudioTrak track;
    track.mp4a.config = bytes("1210");
    zeri::media::AudioInfo info;
    info.audio_specific_config = bytes("1210");
    struct Case {
        const char* name;
        Buffer got;
        std::string expected;
    };
    // In the AVC row 06 is a type 0 header on chunk stream 6, followed by time 0, length 0x19,
    // type 9 and stream id 1, little-endian. The 25 bytes are 5 of video header, 8 up to the SPS,
    // 5 of SPS, 3 up to the PPS and 4 of PPS. 64001F repeats the SPS's bytes 1 to 3.
    const Case cases[] = {
        {"AVC sequence header", make_rtmp_for_avc_seq_header(bytes("6764001FAC"), bytes("68EE3C80")),
         "06 000000 000019 09 01000000 17 00 000000 01 64001F FF E1 0005 6764001FAC 01 0004 68EE3C80"},
        {"AAC sequence header (MP4)", make_rtmp_for_aac_header(track), "04 000000 000004 08 01000000 AF 00 1210"},
        {"AAC sequence header (TS)", make_rtmp_for_aac_header(info), "04 000000 000004 08 01000000 AF 00 1210"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(c.got), show(bytes(c.expected))) << c.name;
}

// The file publishers' writer: reader packets placed on the push's timeline become the messages
// above, each stream timed on its own, its first message with its time, then deltas, never back.
TEST(PacketWriter, EachStreamFirstItsTimeThenDeltasNeverBack) {
    using zeri::file_format::MediaPacket;
    using zeri::file_format::StreamKind;
    // The lengths are given because four starts with zero bytes: built from the literal alone it
    // would come out empty.
    const std::string four("\x00\x00\x00\x01", 4), aac("\x21\x10", 2);
    struct Step {
        const char* name;
        MediaPacket packet;
        std::uint64_t at_ms;
        std::int32_t composition_ms;
        const char* expected;
    };
    // One writer takes all the steps, so each row rests on those before it. Video at 80 gives a
    // delta of 40 (0x28); 70 gives 0 and leaves 80 as the last time, so 120 gives 40 again. Audio
    // counts apart: 46 - 23 = 23 (0x17). 46 and 44 are type 1 headers on chunk streams 6 and 4,
    // without a stream id. A composition time of -1 goes out as 24-bit two's complement, FFFFFF.
    const Step steps[] = {
        {"first video: type 0, its time", {StreamKind::Video, 0, 0, true, four}, 40, 0x50,
         "06 000028 000009 09 01000000 17 01 000050 00000001"},
        {"first audio: type 0 on its own stream", {StreamKind::Audio, 0, 0, true, aac}, 23, 0,
         "04 000017 000004 08 01000000 AF 01 2110"},
        {"later video: the delta; composition time signed", {StreamKind::Video, 0, 0, false, four}, 80, -1,
         "46 000028 000009 09 27 01 FFFFFF 00000001"},
        {"later audio: its own delta", {StreamKind::Audio, 0, 0, true, aac}, 46, 0, "44 000017 000004 08 AF 01 2110"},
        {"a time that falls goes out as the last", {StreamKind::Video, 0, 0, false, four}, 70, 0,
         "46 000000 000009 09 27 01 000000 00000001"},
        {"and the next delta counts from there", {StreamKind::Video, 0, 0, false, four}, 120, 0,
         "46 000028 000009 09 27 01 000000 00000001"},
    };
    PacketWriter writer;
    EXPECT_FALSE(writer.last(StreamKind::Video));
    for (const auto& s : steps)
        EXPECT_EQ(show(writer.write(s.packet, s.at_ms, s.composition_ms)), show(bytes(s.expected))) << s.name;
    EXPECT_EQ(writer.last(StreamKind::Video), 120u);
    EXPECT_EQ(writer.last(StreamKind::Audio), 46u);
}

// An MP4 sample goes out at its decode time on the push's timeline: the delta to the sample
// before. A body over 4096 bytes goes on in type-3 chunks of its chunk stream.
TEST(PacketWriter, SampleDeltaAndLargeBodiesCutIntoChunks) {
    using zeri::file_format::MediaPacket;
    using zeri::file_format::StreamKind;
    const std::string four("\x00\x00\x00\x01", 4), big(5000, '\xAB');
    PacketWriter writer;
    // Sent only to set the last time, so that the next message is a delta: 1000 - 967 = 33, or
    // 0x21.
    writer.write({StreamKind::Video, 0, 0, false, four}, 967);
    EXPECT_EQ(show(writer.write({StreamKind::Video, 0, 0, true, four}, 1000)),
              show(bytes("46 000021 000009 09 17 01 000000 00000001")));

    PacketWriter large;
    // With a first message out, the large one gets the 8-byte type 1 header that the offsets below
    // count from, not the 12-byte type 0.
    large.write({StreamKind::Video, 0, 0, true, four}, 0);
    const auto message = large.write({StreamKind::Video, 0, 0, true, big}, 40);
    // The body is 5 + 5000 = 5005 bytes, 0x138D. It passes 4096 once, so one type 3 header byte is
    // added, at 8 + 4096: C6, type 3 on chunk stream 6. The length field counts the body without
    // that byte.
    ASSERT_EQ(message.size(), 8 + 5 + big.size() + 1);
    EXPECT_EQ(message[8 + 4096], 0xC6);
    EXPECT_EQ(show(ByteView(message).first(8)), "4600002800138D" "09");
    for (std::size_t i = 8 + 5; i < message.size(); ++i)
        if (i != 8 + 4096) { EXPECT_EQ(message[i], 0xAB) << i; }
}

TEST(FileMedia, MetaLists) {
    // Keeps the items in list order and serializes the values as JSON, so order and value form are
    // both part of the comparison.
    auto names = [](const std::vector<MetaItem>& items) {
        std::string out;
        for (const auto& i : items) out += i.name + "=" + boost::json::serialize(i.value) + " ";
        return out;
    };
    zeri::media::MetaData ts;
    ts.video = zeri::media::VideoInfo{};
    ts.video->width = 160;
    ts.video->height = 120;
    EXPECT_EQ(names(get_meta_list(ts)), "duration=0 width=160 height=120 videocodecid=7 ");
    ts.audio = zeri::media::AudioInfo{};
    ts.audio->clock_rate = 16000;
    ts.audio->channels = 1;
    EXPECT_EQ(names(get_meta_list(ts)),
              "duration=0 width=160 height=120 videocodecid=7 audiosamplerate=16000 audiosamplesize=16 stereo=false "
              "audiocodecid=10 ");
    mp4::Mp4Meta meta;
    meta.width = 640;
    meta.height = 360;
    meta.audio = mp4::AudioTrak{};
    meta.audio->mp4a.sample_rate = 44100;
    meta.audio->mp4a.channel_count = 2;
    EXPECT_EQ(names(get_meta_list(meta)),
              "duration=0 width=640 height=360 videocodecid=7 audiosamplerate=44100 audiosamplesize=16 stereo=true "
              "audiocodecid=10 ");
}

// Builds a track of 10-byte samples lying end to end from offset 100; times and ctts are in
// timescale units. Without ctts the offsets list stays empty, which has to read as 0 for each
// sample.
mp4::Mp4Meta video_track(std::vector<std::uint64_t> times, std::uint32_t timescale, std::vector<std::int32_t> ctts = {}) {
    mp4::Mp4Meta meta;
    meta.timescale = timescale;
    meta.timestamps = std::move(times);
    meta.composition_offsets = std::move(ctts);
    for (std::uint32_t i = 0; i < meta.timestamps.size(); ++i)
        meta.stsz.push_back({.offset = 100u + i * 10u, .index = i, .size = 10});
    return meta;
}

TEST(Mp4FileMedia, SampleTimesInMilliseconds) {
    struct Case {
        const char* name;
        mp4::Mp4Meta meta;
        std::vector<std::uint32_t> timestamps, deltas;
        std::vector<std::int32_t> composition;
    };
    // The shift is added to each offset: -1000, 0 and 2000 become 0, 1000 and 3000. At a timescale
    // of 1000 a unit is one millisecond.
    auto shifted = video_track({0, 1000, 2000}, 1000, {-1000, 0, 2000});
    shifted.composition_shift = 1000;
    // Each time is rounded on its own and the deltas are taken between rounded times. 3000 / 90
    // gives 33 and 6000 / 90 gives 67, so the second delta is 34 and the sum stays 67; rounding
    // the deltas themselves would give 66 and drift. A timescale of 0 must not reach the division.
    const Case cases[] = {
        {"90 kHz rounds to the nearest ms", video_track({0, 3000, 6000}, 90000), {0, 33, 67}, {0, 33, 34}, {0, 0, 0}},
        {"a half rounds up", video_track({1}, 2000), {1}, {1}, {0}},
        {"composition offsets in ms", video_track({0, 3600, 7200}, 90000, {7200, 0, 3600}), {0, 40, 80}, {0, 40, 40},
         {80, 0, 40}},
        {"negative offsets shifted", shifted, {0, 1000, 2000}, {0, 1000, 1000}, {0, 1000, 3000}},
        {"a timescale of 0 gives 0", video_track({0, 5}, 0), {0, 0}, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = get_video_sample_list(c.meta);
        ASSERT_EQ(samples.size(), c.timestamps.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i].timestamp, c.timestamps[i]) << i;
            EXPECT_EQ(samples[i].delta, c.deltas[i]) << i;
            EXPECT_EQ(samples[i].composition_time, c.composition[i]) << i;
            EXPECT_EQ(samples[i].offset, 100u + i * 10u);
        }
    }
    auto keyed = video_track({0, 1, 2, 3}, 25);
    // stss counts samples from 1, so 1 and 4 mark indexes 0 and 3.
    keyed.stss = {1, 4};
    const auto samples = get_video_sample_list(keyed);
    EXPECT_TRUE(samples[0].is_key);
    EXPECT_FALSE(samples[1].is_key);
    EXPECT_FALSE(samples[2].is_key);
    EXPECT_TRUE(samples[3].is_key);
}

TEST(Mp4FileMedia, SendingOrderInterleavesByTime) {
    auto list = [](SampleKind kind, std::vector<std::uint32_t> times) {
        std::vector<MediaSample> out;
        for (auto t : times) out.push_back({.kind = kind, .timestamp = t});
        return out;
    };
    auto show_order = [](const std::vector<MediaSample>& samples) {
        std::string out;
        for (const auto& s : samples) out += fmt::format("{}{} ", s.kind == SampleKind::Video ? 'v' : 'a', s.timestamp);
        return out;
    };
    struct Case {
        std::vector<std::uint32_t> video, audio;
        const char* order;
    };
    // An audio sample goes ahead of the next video sample only if its time is lower: in the first
    // row 23 passes before 40, then 46 and 69 before 80, and 92 is left for the end. At 0 the tie
    // puts video first.
    const Case cases[] = {
        {{0, 40, 80}, {0, 23, 46, 69, 92}, "v0 a0 a23 v40 a46 a69 v80 a92 "},
        {{0, 40}, {40, 41}, "v0 v40 a40 a41 "},  // as late as a video sample: after it
        {{0, 40}, {}, "v0 v40 "},
        {{}, {0, 23}, "a0 a23 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show_order(sort_sample_list(list(SampleKind::Video, c.video), list(SampleKind::Audio, c.audio))), c.order);
}

TEST(Mp4FileMedia, TrackEndAndLengthPrefixes) {
    auto track = video_track({0, 3600, 7200}, 90000);
    // Three samples of 3600 units each: the end is 10800 / 90 = 120 ms, one sample's duration past
    // the last start at 80 ms.
    track.stts = {{3, 3600}};
    EXPECT_EQ(track_end_ms(track), 120u);
    EXPECT_EQ(track_end_ms(mp4::Mp4Meta{}), 0u);

    struct Case {
        const char* name;
        const char* sample;
        std::uint8_t length_size;
        std::optional<std::string> out;
    };
    // Each length is rewritten to four bytes, so 2-byte lengths add two bytes a unit. A length of
    // 3 with 2 bytes left, a lone byte in place of a 2-byte length, or a length size of 5 gives
    // nullopt for the whole sample, not the units before the fault.
    const Case cases[] = {
        {"4 bytes stay", "00000002 6588", 4, "00000002 6588"},
        {"2-byte lengths widen", "0002 6588 0001 41", 2, "00000002 6588 00000001 41"},
        {"1-byte lengths widen", "02 6588", 1, "00000002 6588"},
        {"a length past the end", "0003 6588", 2, std::nullopt},
        {"a cut length field", "0002 6588 00", 2, std::nullopt},
        {"no such length size", "6588", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = bytes(c.sample);
        const auto out = to_four_byte_lengths(in, c.length_size);
        ASSERT_EQ(out.has_value(), c.out.has_value());
        if (out) {
            EXPECT_EQ(show(*out), show(bytes(*c.out)));
        }
    }
}

}  // namespace file_media_test
