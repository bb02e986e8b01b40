// The chunk reassembler against hand-cut chunk streams: header types 0 to 3 and the timestamps
// they give, extended timestamps, long basic headers, the peer's chunk size, Abort, and streams
// it must refuse; and the same messages however the bytes are cut.
#include <gtest/gtest.h>

#include "rtmp/chunk_reader.h"
#include "rtmp/commands.h"
#include "support/rtmp_chunks.h"

namespace chunk_reader_test {

using namespace zeri::rtmp;
using zeri::test::ChunkWriter;
using zeri::test::hex;

// Puts each message on one string, so that a single comparison covers chunk stream, type, stream
// id, timestamp and body. Each entry ends in a space, and so do the expected strings in the
// tables; an empty body shows as "[]".
std::string describe(const std::vector<Message>& ms) {
    std::string out;
    for (const auto& m : ms) {
        out += fmt::format("cs{} t{} s{} @{} [", m.chunk_stream_id, m.type, m.stream_id, m.timestamp);
        for (auto b : m.body) out += fmt::format("{:02X}", b);
        out += "] ";
    }
    return out;
}

// The messages of the bytes fed whole, or the error.
std::string read_all(const Buffer& bytes) {
    // The reader is new on each call, so no chunk size or header state passes from one case to the
    // next. On an error the messages finished before it are dropped and only the error text comes
    // back.
    ChunkReader reader;
    std::vector<Message> out;
    auto ok = reader.feed(bytes, out);
    return ok ? describe(out) : "error: " + ok.error();
}

TEST(ChunkReader, FollowsEveryHeaderType) {
    struct Case {
        const char* what;
        const char* bytes;
        const char* messages;
    };
    // A row reads as basic header, timestamp or delta, length, type, little-endian stream id,
    // body. The top two bits of the first byte are the header type: 04, 44, 84 and C4 are types 0
    // to 3 on chunk stream 4. Low bits 0 or 1 announce one or two more id bytes, so 01 FF 01 is 64
    // + 255 + 1 * 256 = 575. FFFFFF means that the real value follows in four bytes, and
    // 4294967295 + 2 wraps to 1.
    const Case cases[] = {
        {"type 0 alone", "04 000064 000002 08 01000000 AABB", "cs4 t8 s1 @100 [AABB] "},
        {"type 1 adds its delta, keeps the stream id",
         "04 000064 000001 08 01000000 AA | 44 00000A 000002 09 BBCC", "cs4 t8 s1 @100 [AA] cs4 t9 s1 @110 [BBCC] "},
        {"type 2 keeps length and type",
         "04 000064 000001 08 01000000 AA | 84 000014 BB", "cs4 t8 s1 @100 [AA] cs4 t8 s1 @120 [BB] "},
        {"type 3 after type 2 repeats the delta",
         "04 000064 000001 08 01000000 AA | 84 000014 BB | C4 CC", "cs4 t8 s1 @100 [AA] cs4 t8 s1 @120 [BB] cs4 t8 s1 @140 [CC] "},
        {"type 3 after type 0 adds the type 0 timestamp",
         "04 000064 000001 08 01000000 AA | C4 BB", "cs4 t8 s1 @100 [AA] cs4 t8 s1 @200 [BB] "},
        {"chunk streams keep their own state",
         "04 000001 000001 08 01000000 A1 | 06 000002 000001 09 01000000 B1 | 84 000005 A2 | 86 000007 B2",
         "cs4 t8 s1 @1 [A1] cs6 t9 s1 @2 [B1] cs4 t8 s1 @6 [A2] cs6 t9 s1 @9 [B2] "},
        {"an empty message", "03 000000 000000 14 00000000 | 03 000000 000001 14 00000000 05",
         "cs3 t20 s0 @0 [] cs3 t20 s0 @0 [05] "},
        {"two-byte basic header", "00 00 000005 000001 12 01000000 DD | 40 00 000001 000001 12 EE",
         "cs64 t18 s1 @5 [DD] cs64 t18 s1 @6 [EE] "},
        {"three-byte basic header", "01 FF 01 000005 000001 12 01000000 DD", "cs575 t18 s1 @5 [DD] "},
        {"extended timestamp of type 0", "04 FFFFFF 000001 08 01000000 01000000 AA", "cs4 t8 s1 @16777216 [AA] "},
        {"extended delta of type 1",
         "04 000001 000001 08 01000000 AA | 44 FFFFFF 000001 08 01000000 BB", "cs4 t8 s1 @1 [AA] cs4 t8 s1 @16777217 [BB] "},
        {"timestamps wrap at 32 bits",
         "04 FFFFFF 000001 08 01000000 FFFFFFFF AA | 84 000002 BB", "cs4 t8 s1 @4294967295 [AA] cs4 t8 s1 @1 [BB] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(hex(c.bytes)), c.messages);
    }
}

TEST(ChunkReader, JoinsChunksAtThePeersChunkSize) {
    // 300 bytes at the default 128: 128, C3, 128, C3, 44.
    const Buffer connect = Connection{.host = "hh", .app = std::string(88, 'a'), .port = 1935}.make_chunk();
    // This reader serves both halves of the test, since the chunk size it learns in the second
    // must replace the default it used in the first.
    ChunkReader reader;
    std::vector<Message> out;
    ASSERT_TRUE(reader.feed(connect, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.size(), 300u);
    // The body is cut out by hand: bytes 0 to 11 are the type 0 header, 12 to 139 the first piece,
    // 140 is C3, 141 to 268 the second piece, 269 is C3, and the last 44 bytes start at 270.
    Buffer joined(connect.begin() + 12, connect.begin() + 140);
    joined.insert(joined.end(), connect.begin() + 141, connect.begin() + 269);
    joined.insert(joined.end(), connect.begin() + 270, connect.end());
    EXPECT_EQ(out[0].body, joined);
    EXPECT_TRUE(reader.at_boundary());

    // Set Chunk Size 4096 and then a 5000-byte video message in pieces of 4096 and 904.
    Buffer video(5000);
    // Neighbouring bytes differ, so a header byte left in the body or a lost byte shifts the
    // pattern and shows.
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<std::uint8_t>(i);
    // Set Chunk Size has to stand before the video. At 128 the reader would look for a header in
    // the middle of the first 4096-byte piece.
    Buffer stream = hex("02 000000 000004 01 00000000 00001000");
    const Buffer media = make_chunk_for_first_frame(kVideoMessages, video, 0);
    stream.insert(stream.end(), media.begin(), media.end());
    out.clear();
    ASSERT_TRUE(reader.feed(stream, out));
    // Set Chunk Size is handed out like any other message, so the video is the second one.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(reader.chunk_size(), 4096u);
    EXPECT_EQ(out[1].body, video);

    // A continuation chunk behind an extended timestamp repeats it.
    const Buffer extended = hex("03 FFFFFF 000005 14 00000000 00FFFFFF 010203 C3 00FFFFFF 0405");
    ChunkReader small;
    ASSERT_TRUE(small.feed(hex("02 000000 000004 01 00000000 00000003"), out));
    out.clear();
    ASSERT_TRUE(small.feed(extended, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, hex("0102030405"));
    // The repeat in the continuation chunk must not be added as a delta, which would double the
    // timestamp.
    EXPECT_EQ(out[0].timestamp, 0xFFFFFFu);
}

TEST(ChunkReader, AbortDropsAHalfReadMessage) {
    // Chunk size 2: a 4-byte message on stream 4 breaks off, Abort names it, stream 4 starts over.
    const char* bytes =
        "02 000000 000004 01 00000000 00000002 | 04 000000 000004 08 01000000 AAAA"
        "| 02 000000 000004 02 00000000 0000 | C2 0004 | 04 000000 000001 08 01000000 BB";
    // Abort's own body is four bytes, so at chunk size 2 it is split too, while stream 4 still
    // lies half read. Without it the new type 0 header on stream 4 would be refused. Both control
    // messages are handed out; AAAA is not.
    EXPECT_EQ(read_all(hex(bytes)), "cs2 t1 s0 @0 [00000002] cs2 t2 s0 @0 [00000004] cs4 t8 s1 @0 [BB] ");
}

TEST(ChunkReader, RefusesStreamsItCannotFollow) {
    struct Case {
        const char* what;
        const char* bytes;
        const char* error;
    };
    // A header of type 1 or 3 leans on fields from an earlier one, so it is an error on a chunk
    // stream that had none. In the third row chunk size 1 leaves a two-byte message at AA when the
    // next type 0 header arrives.
    const Case cases[] = {
        {"type 1 on a fresh chunk stream", "44 000000 000001 08 AA", "chunk stream 4 continues a message header it never had"},
        {"type 3 on a fresh chunk stream", "C5 AA", "chunk stream 5 continues a message header it never had"},
        {"a new message before the last one is whole",
         "02 000000 000004 01 00000000 00000001 | 04 000000 000002 08 01000000 AA | 04 000000 000001 08 01000000 BB",
         "chunk stream 4 began a new message before the last one was whole"},
        {"chunk size 0", "02 000000 000004 01 00000000 00000000", "invalid chunk size 0"},
        {"chunk size with the top bit", "02 000000 000004 01 00000000 80000000", "invalid chunk size 2147483648"},
        {"Set Chunk Size too short", "02 000000 000002 01 00000000 0010", "Set Chunk Size without its four bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(hex(c.bytes)), std::string("error: ") + c.error);
    }

    // The refusal stays: nothing after it is read.
    ChunkReader reader;
    std::vector<Message> out;
    EXPECT_FALSE(reader.feed(hex("C5 AA"), out));
    // These bytes are a whole, well-formed message that a new reader would take, so the failure
    // can only come from the earlier refusal.
    EXPECT_FALSE(reader.feed(hex("04 000000 000001 08 01000000 BB"), out));
    EXPECT_TRUE(out.empty());
}

TEST(ChunkReader, BoundsWhatIsHeldForUnfinishedMessages) {
    // The limit counts over all chunk streams together: neither message alone is above 1000 bytes,
    // but the two at once are.
    ChunkReader reader(1000);
    std::vector<Message> out;
    // Chunk size 600, and two streams each beginning a 1000-byte message.
    ASSERT_TRUE(reader.feed(hex("02 000000 000004 01 00000000 00000258"), out));
    Buffer first = hex("04 000000 0003E8 08 01000000");
    // Fills exactly one chunk of 600 (0x258) out of the 1000 (0x3E8) announced, so the message
    // stays unfinished and its bytes have to be held.
    first.resize(first.size() + 600, 1);
    ASSERT_TRUE(reader.feed(first, out));
    Buffer second = hex("06 000000 0003E8 09 01000000");
    second.resize(second.size() + 600, 2);
    auto fed = reader.feed(second, out);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), "more than 1000 bytes of unfinished messages");
}

TEST(ChunkReader, SameMessagesHoweverTheBytesAreCut) {
    // A server's morning: control messages, a long _result at 128, a chunk size change, a
    // status on a high chunk stream with an extended timestamp, media with deltas.
    ChunkWriter writer;
    Buffer stream;
    std::vector<Message> sent = {zeri::test::window_ack_size_message(2500000),
                                 zeri::test::set_peer_bandwidth_message(2500000),
                                 zeri::test::connect_result("NetConnection.Connect.Success", std::string(400, 'd'))};
    sent.push_back(zeri::test::set_chunk_size_message(60));
    // Chunk stream 300 is above 63 and needs a longer basic header; 0x1000000 is above FFFFFF and
    // needs the extended timestamp.
    sent.push_back(Message{300, 20, 1, 0x1000000, zeri::test::on_status("NetStream.Publish.Start").body});
    // Lengths and deltas chosen so that headers of types 0, 2, 3, 1, 2, 2 follow each other.
    for (std::uint32_t i = 0; i < 6; ++i)
        sent.push_back(Message{6, 9, 1, i * 40 + (i > 3 ? 1 : 0), Buffer(i < 3 ? 90 : 101, static_cast<std::uint8_t>(i))});
    // This timestamp needs the extended field and the body needs several chunks, so continuation
    // chunks behind an extended timestamp occur here as well. The next message steps over
    // 0x80000000 by a delta of 32, which signed arithmetic would get wrong.
    sent.push_back(Message{6, 9, 1, 0x7FFFFFF0, Buffer(200, 9)});
    sent.push_back(Message{6, 9, 1, 0x80000010, Buffer(10, 8)});
    for (const auto& m : sent) writer.write(m, stream);

    ChunkReader whole;
    std::vector<Message> expected;
    ASSERT_TRUE(whole.feed(stream, expected));
    // Checks the uncut reading against what was sent, so that the loop below compares with a
    // proven result.
    ASSERT_EQ(describe(expected), describe(sent));

    // Size 1 cuts inside every field longer than a byte; 128 and 129 lie at the default chunk size
    // without and with a one-byte header.
    for (std::size_t piece : {1u, 2u, 7u, 128u, 129u, 1000u}) {
        SCOPED_TRACE(piece);
        ChunkReader reader;
        std::vector<Message> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::size_t n = std::min(piece, stream.size() - at);
            // Messages pile up in `got` over all the calls, and the reader must keep a half-read
            // header or body from one call to the next.
            ASSERT_TRUE(reader.feed(ByteView(stream).subspan(at, n), got));
        }
        EXPECT_EQ(describe(got), describe(expected));
        EXPECT_TRUE(reader.at_boundary());
    }
}

}  // namespace chunk_reader_test
