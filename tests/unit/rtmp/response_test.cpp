// The reply reader: status codes found in any object of any command, over reads that cut the
// messages anywhere, and the server's refusals.
#include <gtest/gtest.h>

#include "rtmp/amf0.h"
#include "rtmp/response.h"
#include "support/rtmp_chunks.h"

namespace response_test {

using namespace zeri::rtmp;
using namespace zeri::test;

Buffer chunks(const std::vector<Message>& ms, std::uint32_t size = 128) {
    ChunkWriter w(size);
    Buffer out;
    for (const auto& m : ms) w.write(m, out);
    return out;
}

TEST(ReplyReader, FindsTheCodesAndTheChunkSize) {
    struct Case {
        const char* what;
        std::vector<Message> messages;
        bool connected;
        bool published;
        std::uint32_t chunk_size;
    };
    // The code sits two levels down, in an object that is a value of the array, so a reader that
    // looked only at top-level objects would miss it. The second object_end closes the array,
    // which ends with the same marker.
    Buffer nested;
    Amf0Writer(nested).string("onStatus").number(0).null().ecma_array_begin(1).key("info").object_begin()
        .key("code").string("NetStream.Publish.Start").object_end().object_end();
    // The same code again, but in a message of type 18: the type alone keeps it from counting.
    Buffer as_data;
    Amf0Writer(as_data).string("onStatus").object_begin().key("code").string("NetStream.Publish.Start").object_end();
    // A type 17 command puts one zero byte before its AMF0 values; the rest is the ordinary
    // connect result.
    Buffer amf3 = {0x00};
    const Buffer result = connect_result().body;
    amf3.insert(amf3.end(), result.begin(), result.end());
    Buffer number_code;
    Amf0Writer(number_code).string("_result").number(1).object_begin().key("code").number(1).object_end();

    const Case cases[] = {
        {"nothing", {}, false, false, 128},
        {"window, bandwidth, chunk size, connect result",
         {window_ack_size_message(5000000), set_peer_bandwidth_message(5000000), set_chunk_size_message(4096),
          connect_result()},
         true, false, 4096},
        {"publish start", {on_status("NetStream.Publish.Start")}, false, true, 128},
        {"a code inside an ECMA array's object", {command_message(nested)}, false, true, 128},
        {"an AMF3 command carries AMF0 values", {Message{3, 17, 0, 0, amf3}}, true, false, 128},
        {"data messages are no replies", {Message{3, 18, 1, 0, as_data}}, false, false, 128},
        {"a code that is no text", {command_message(number_code)}, false, false, 128},
        {"another code", {connect_result("NetConnection.Connect.Closed")}, false, false, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyReader reader;
        auto n = reader.parse_response(chunks(c.messages));
        ASSERT_TRUE(n) << n.error();
        // Counts each whole message, also those that carry no code.
        EXPECT_EQ(*n, c.messages.size());
        EXPECT_EQ(reader.connected(), c.connected);
        EXPECT_EQ(reader.published(), c.published);
        EXPECT_EQ(reader.peer_chunk_size(), c.chunk_size);
        EXPECT_FALSE(reader.refusal());
    }
}

TEST(ReplyReader, UnderstandsALongResultCutIntoChunksAndReads) {
    // A _result far longer than one chunk, read in pieces that cut chunks and headers anywhere.
    const Buffer bytes = chunks({window_ack_size_message(2500000),
                                 connect_result("NetConnection.Connect.Success", std::string(1000, 'x'))});
    // A piece of 1 cuts within each header; 128 and 129 sit at and just over the chunk size.
    for (std::size_t piece : {1u, 5u, 100u, 128u, 129u, 4096u}) {
        SCOPED_TRACE(piece);
        ReplyReader reader;
        std::size_t messages = 0;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // Checked before each read, the last one included: the result is the final message, so
            // its code may count only when its last byte is in, though the code's own bytes may
            // have come many reads earlier.
            ASSERT_FALSE(reader.connected()) << "confirmed before the whole result came";
            auto n = reader.parse_response(ByteView(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            ASSERT_TRUE(n) << n.error();
            messages += *n;
        }
        EXPECT_TRUE(reader.connected());
        EXPECT_EQ(messages, 2u);
    }
}

TEST(ReplyReader, FlagsStaySetAndABrokenBodyIsWalkedAsFarAsItGoes) {
    ReplyReader reader;
    ASSERT_TRUE(reader.parse_response(chunks({connect_result()})));
    ASSERT_TRUE(reader.connected());
    // The code comes before the body breaks off; then nothing clears the flags.
    Buffer broken;
    // The object is left open, and the key that follows claims 5 bytes with only 2 there. The
    // chunks themselves are in order, so parse_response succeeds and only the walk through the
    // values stops.
    Amf0Writer(broken).string("onStatus").number(0).null().object_begin().key("code").string(kPublishStart);
    broken.insert(broken.end(), {0x00, 0x05, 'l', 'e'});
    // One writer makes both later messages, as one server's stream would.
    ChunkWriter w;
    auto n = reader.parse_response(w.write(Message{5, 20, 1, 0, broken}));
    ASSERT_TRUE(n);
    EXPECT_TRUE(reader.published());
    ASSERT_TRUE(reader.parse_response(w.write(on_status("NetStream.Unpublish.Success"))));
    EXPECT_TRUE(reader.connected());
    EXPECT_TRUE(reader.published());
}

TEST(ReplyReader, TellsARefusal) {
    struct Case {
        const char* what;
        Message message;
        std::optional<std::string> refusal;
    };
    Buffer release_error;
    Amf0Writer(release_error).string("_error").number(2).null().object_begin().key("level").string("error")
        .key("code").string("NetConnection.Call.Failed").object_end();
    // The refusal text is the code, a space and the description. The last two rows show that
    // neither an _error nor an onStatus is enough by itself: the error answers call 2, and the
    // status has only the level warning.
    const Case cases[] = {
        {"connect rejected", connect_error(), "NetConnection.Connect.Rejected Connection rejected."},
        {"publish refused", on_status("NetStream.Publish.BadName", "error", "Already publishing"),
         "NetStream.Publish.BadName Already publishing"},
        {"an error to releaseStream is no refusal", command_message(release_error), std::nullopt},
        {"a warning status is no refusal", on_status("NetStream.Publish.Idle", "warning"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyReader reader;
        ASSERT_TRUE(reader.parse_response(chunks({c.message})));
        EXPECT_EQ(reader.refusal(), c.refusal);
    }
}

TEST(ReplyReader, ReportsAStreamItCannotFollow) {
    ReplyReader reader;
    // The connect result is whole before the fault and still counts.
    Buffer bytes = chunks({connect_result()});
    // 0xC9 is a type 3 header on chunk stream 9: it takes over the last header of that stream, and
    // there is none. The call fails as a whole, yet the flags set before the fault stand, so a
    // caller can still ask them.
    bytes.insert(bytes.end(), {0xC9, 0x01});
    auto n = reader.parse_response(bytes);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "chunk stream 9 continues a message header it never had");
    EXPECT_TRUE(reader.connected());
}

}  // namespace response_test
