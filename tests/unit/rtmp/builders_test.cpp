// The bytes the publisher puts on the wire: chunk headers, the commands of the publish sequence,
// the metadata message and the chunking of media, against bytes written out by hand.
#include <gtest/gtest.h>

#include "rtmp/common.h"
#include "rtmp/commands.h"
#include "rtmp/handshake.h"
#include "support/rtmp_chunks.h"

namespace builders_test {

using namespace zeri::rtmp;
using zeri::test::hex;

// Checks outgoing RTMP bytes at two levels: a table compares small complete messages with
// handwritten bytes, and the later tests work out where long bodies must be cut and what the
// handshake packets hold. Commands are cut every 128 bytes and media every 4096, with a one-byte
// header between pieces. Handwritten bytes pass through hex, and show turns buffers into spaced
// hex pairs so that a mismatch can be read in the failure text.
std::string show(const Buffer& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02X} ", c);
    return out;
}

// One row of the table. The message is built when the table is, so the loop only compares; spaces
// and bars in the expected text merely separate fields.
struct Golden {
    const char* what;
    Buffer got;
    const char* expected;
};

TEST(RtmpBuilders, GoldenBytes) {
    // The first byte holds the header type in its top two bits and the chunk stream in the rest:
    // 06 is type 0 on stream 6, 46 is type 1 on stream 6. Type 1 omits the message stream id and
    // takes it from the chunk before it on the same stream, so releaseStream relies on connect,
    // and a later frame on a first frame. Connect has a body of 0x8B = 139 bytes, so C3 comes
    // after 128 and 11 remain. The metadata count is 5, not 7, because skipped entries are not
    // counted.
    const Golden cases[] = {
        {"type 0, timestamp 0xFFFFFE",
         ChunkHeader0{.timestamp = 0xFFFFFE, .message_length = 5, .chunk_stream_id = 6, .message_type_id = 9}.to_buffer(),
         "06 FFFFFE 000005 09 00000000"},
        {"type 0, timestamp 0xFFFFFF: extended",
         ChunkHeader0{.timestamp = 0xFFFFFF, .message_length = 5, .chunk_stream_id = 6, .message_type_id = 9}.to_buffer(),
         "06 FFFFFF 000005 09 00000000 00FFFFFF"},
        {"type 0, timestamp 0x01000000: extended",
         ChunkHeader0{.timestamp = 0x01000000, .message_length = 5, .chunk_stream_id = 4, .message_type_id = 8}.to_buffer(),
         "04 FFFFFF 000005 08 00000000 01000000"},
        {"type 0, stream id 1 little-endian",
         ChunkHeader0{.timestamp = 0x123456, .message_length = 0x010203, .stream_id = 1, .chunk_stream_id = 8,
                      .message_type_id = 20}
             .to_buffer(),
         "08 123456 010203 14 01000000"},
        {"type 0, length above 24 bits keeps its low bits",
         ChunkHeader0{.message_length = 0x01000005, .chunk_stream_id = 3, .message_type_id = 20}.to_buffer(),
         "03 000000 000005 14 00000000"},
        {"type 1", ChunkHeader1{.timestamp_delta = 40, .message_length = 0x1234, .chunk_stream_id = 6, .message_type_id = 9}.to_buffer(),
         "46 000028 001234 09"},
        {"type 1 never extends", ChunkHeader1{.timestamp_delta = 0x1FFFFFF, .message_length = 3, .chunk_stream_id = 4,
                                              .message_type_id = 8}.to_buffer(),
         "44 FFFFFF 000003 08"},
        {"Set Chunk Size 4096", SetChunkSize{4096}.make_chunk(), "02 000000 000004 01 00000000 00001000"},
        {"connect",
         Connection{.host = "127.0.0.1", .app = "live", .port = 1935}.make_chunk(),
         "03 000000 00008B 14 00000000"
         "02 0007 'connect' 00 3FF0000000000000 03"
         "0003 'app' 02 0004 'live'"
         "0004 'type' 02 000A 'nonprivate'"
         "0008 'flashVer' 02 0024 'FMLE/3.0 (compatible; Lavf58.29.100)'"
         "0005 'tcUrl' 02 001A 'rtmp://127.0.0.1:1' C3 '935/live'"
         "000009"},
        {"releaseStream", ReleaseStream("s1").make_chunk(),
         "43 000000 00001F 14 | 02 000D 'releaseStream' 00 4000000000000000 05 02 0002 's1'"},
        {"FCPublish", FcPublish("s1").make_chunk(),
         "43 000000 00001B 14 | 02 0009 'FCPublish' 00 4008000000000000 05 02 0002 's1'"},
        {"createStream", CreateStream{}.make_chunk(),
         "43 000000 000019 14 | 02 000C 'createStream' 00 4010000000000000 05"},
        {"publish", Publish("s1").make_chunk(),
         "08 000000 000020 14 01000000 | 02 0007 'publish' 00 4014000000000000 05 02 0002 's1' 02 0004 'live'"},
        {"@setDataFrame of nothing", SetDataFrame({}).make_chunk(),
         "04 000000 000025 12 01000000 | 02 000D '@setDataFrame' 02 000A 'onMetaData' 08 00000000 000009"},
        {"@setDataFrame: boolean, integer, double, text; null and list left out",
         SetDataFrame({{"stereo", true},
                       {"width", 25},
                       {"null", nullptr},
                       {"framerate", 29.97},
                       {"list", boost::json::array{1, 2}},
                       {"encoder", "Orvane"},
                       {"minus", -2}})
             .make_chunk(),
         "04 000000 000075 12 01000000 | 02 000D '@setDataFrame' 02 000A 'onMetaData' 08 00000005"
         "0006 'stereo' 01 01"
         "0005 'width' 00 4039000000000000"
         "0009 'framerate' 00 403DF851EB851EB8"
         "0007 'encoder' 02 0006 'Orvane'"
         "0005 'minus' 00 C000000000000000"
         "000009"},
        {"first video frame", make_chunk_for_first_frame(kVideoMessages, hex("17 01 000000 AA"), 0x10),
         "06 000010 000006 09 01000000 17 01 000000 AA"},
        {"later video frame", make_chunk_for_follow_frame(kVideoMessages, hex("27 01 000000 BB"), 40),
         "46 000028 000006 09 27 01 000000 BB"},
        {"first audio frame", make_chunk_for_first_frame(kAudioMessages, hex("AF 01 21"), 0),
         "04 000000 000003 08 01000000 AF 01 21"},
        {"later audio frame", make_chunk_for_follow_frame(kAudioMessages, hex("AF 01 22"), 23), "44 000017 000003 08 AF 01 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected bytes go through the same formatting as the built ones, so the spacing used
        // in the table has no effect.
        const Buffer expected = hex(c.expected);
        EXPECT_EQ(show(c.got), show(expected));
    }
}

TEST(RtmpBuilders, ConnectIsCutAtTheDefaultChunkSize) {
    // 109 bytes plus the application name and the tcUrl: an 88-byte name on host "hh" makes 300.
    const std::string app(88, 'a');
    const Buffer msg = Connection{.host = "hh", .app = app, .port = 1935}.make_chunk();
    // 12 header bytes, the body, and two continuation bytes, since 300 = 128 + 128 + 44.
    ASSERT_EQ(msg.size(), 12u + 300 + 2);
    // The length field says 0x12C = 300: continuation bytes are not part of the message length.
    EXPECT_EQ(show(Buffer(msg.begin(), msg.begin() + 12)), show(hex("03 000000 00012C 14 00000000")));
    // C3 is a type 3 header on chunk stream 3, the stream connect began on. The second one sits
    // 129 bytes further, past this byte and another full piece.
    EXPECT_EQ(msg[12 + 128], 0xC3);
    EXPECT_EQ(msg[12 + 128 + 1 + 128], 0xC3);
    EXPECT_EQ(msg.size() - (12 + 128 + 1 + 128 + 1), 44u);

    // A body of exactly 128 bytes stays whole: 109 + 1 + len("rtmp://hhhh:1935/a").
    const Buffer whole = Connection{.host = "hhhh", .app = "a", .port = 1935}.make_chunk();
    ASSERT_EQ(whole.size(), 12u + 128);
    // A continuation byte after the last piece would announce a chunk that never comes, so a body
    // that exactly fills one piece must have none.
    EXPECT_EQ(std::count(whole.begin() + 12, whole.end(), 0xC3), 0);
}

TEST(RtmpBuilders, MediaIsCutAt4096Bytes) {
    struct Case {
        std::size_t body;
        std::vector<std::size_t> pieces;
    };
    // The sizes sit around the border: 4096 stays whole, 4097 leaves a piece of one byte, and 8192
    // gives two full pieces with no empty third. An empty body still yields its header, with
    // nothing after it.
    const Case cases[] = {{4096, {4096}}, {4097, {4096, 1}}, {8192, {4096, 4096}}, {10000, {4096, 4096, 1808}}, {0, {0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Buffer body(c.body);
        // The pattern repeats only every 256 bytes, so a piece that starts a byte early or late
        // does not match.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
        struct Kind {
            Buffer msg;
            // Where the body starts: 12 bytes for a type 0 header, 8 for type 1, which lacks the
            // four-byte stream id.
            std::size_t header;
            // Type 3 on the chunk stream of the message, 0xC0 + 6 for video and 0xC0 + 4 for
            // audio. With the wrong stream a receiver would add the piece to another message.
            std::uint8_t continuation;
        };
        const Kind kinds[] = {{make_chunk_for_first_frame(kVideoMessages, body, 0), 12, 0xC6},
                              {make_chunk_for_follow_frame(kVideoMessages, body, 40), 8, 0xC6},
                              {make_chunk_for_first_frame(kAudioMessages, body, 0), 12, 0xC4},
                              {make_chunk_for_follow_frame(kAudioMessages, body, 23), 8, 0xC4}};
        for (const auto& k : kinds) {
            // The header states the whole body's length, not a piece's.
            EXPECT_EQ((k.msg[4] << 16) | (k.msg[5] << 8) | k.msg[6], static_cast<int>(c.body));
            // Rebuilds the body from the listed piece sizes. The continuation byte goes in front
            // of each piece but the first, which has the full header, so 10000 bytes become 10002.
            Buffer expected;
            std::size_t at = 0;
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) expected.push_back(k.continuation);
                expected.insert(expected.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                                body.begin() + static_cast<std::ptrdiff_t>(at + c.pieces[i]));
                at += c.pieces[i];
            }
            EXPECT_EQ(Buffer(k.msg.begin() + static_cast<std::ptrdiff_t>(k.header), k.msg.end()), expected);
        }
        // The splitting alone gives what follows the headers.
        EXPECT_EQ(split_chunk_data(kVideoMessages, body), Buffer(kinds[0].msg.begin() + 12, kinds[0].msg.end()));
        // Entries 0 and 2 are the first video and first audio frame, both with 12-byte headers;
        // reordering the table above would break these two comparisons.
        EXPECT_EQ(split_chunk_data(kAudioMessages, body), Buffer(kinds[2].msg.begin() + 12, kinds[2].msg.end()));
    }
}

TEST(RtmpBuilders, HandshakePackets) {
    const Buffer a = make_c0c1();
    const Buffer b = make_c0c1();
    // One version byte, then 1536 bytes: four of time, four zeros and 1528 random ones.
    ASSERT_EQ(a.size(), 1537u);
    EXPECT_EQ(a[0], 3);
    // The time is sent as zero too, so all eight bytes before the random part are zero.
    EXPECT_EQ(Buffer(a.begin() + 1, a.begin() + 9), Buffer(8, 0));
    EXPECT_NE(Buffer(a.begin() + 9, a.end()), Buffer(b.begin() + 9, b.end())) << "C1's random part repeats";

    // A counting pattern in place of random bytes, so a shifted or shortened copy in C2 shows.
    Buffer random(1528);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i);
    const Buffer c2 = make_c2(hex("01020304"), random);
    ASSERT_EQ(c2.size(), 1536u);
    // The four bytes passed in come first, unchanged and in the same order, and the second time
    // field stays zero.
    EXPECT_EQ(Buffer(c2.begin(), c2.begin() + 8), hex("01020304 00000000"));
    EXPECT_EQ(Buffer(c2.begin() + 8, c2.end()), random);
}

}  // namespace builders_test
