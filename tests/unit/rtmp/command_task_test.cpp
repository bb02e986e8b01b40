// The publisher's command task against small fake servers: the handshake cut in odd ways, a
// long _result in 128-byte chunks, servers that never answer, close, refuse or talk nonsense;
// and the media writer on the shared connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../logger/log_fixture.h"
#include "rtmp/command_task.h"
#include "rtmp/file_client.h"
#include "rtmp/signal.h"
#include "rtmp/commands.h"
#include "support/fake_rtmp_server.h"

namespace command_task_test {

namespace asio = boost::asio;
using namespace zeri::rtmp;
using namespace zeri::test;
namespace net = zeri::net;
using namespace std::chrono_literals;
using zeri::logger::testing::LogDirTest;

// The exact command test checks these values and their count of four, so a change here must be
// made there too.
const std::vector<MetaItem> kMeta = {{"width", 160}, {"height", 120}, {"stereo", true}, {"encoder", "Orvane"}};

// What one run leaves behind. `outcome` stays empty if the connection could not be opened, and
// `took` counts from before the connect to the end of the command task.
struct PublisherRun {
    std::optional<CommandOutcome> outcome;
    std::vector<std::string> received;  // what the media side got on the start channel
    std::string connect_error;
    std::chrono::steady_clock::duration took{};
};

// The media side of a publisher, as far as the start channel goes: what it receives, in order.
asio::awaitable<void> drain(net::TextReceiver rx, std::vector<std::string>& received) {
    // An empty receive means that the sending side is gone. The "(closed)" entry records that, so
    // a test can tell a channel that was let go from one that merely stayed quiet.
    for (;;) {
        auto text = co_await rx.receive();
        if (!text) break;
        received.push_back(*text);
    }
    received.push_back("(closed)");
}

// Connects to the fake server and runs one command task there with a receiver on its channel;
// `after` runs on the connection once the task has ended.
PublisherRun run_publisher(std::uint16_t port, std::optional<std::vector<MetaItem>> meta,
                  std::optional<std::chrono::milliseconds> phase_timeout = 2000ms,
                  std::function<asio::awaitable<void>(std::shared_ptr<SharedConnection>)> after = {}) {
    asio::io_context io;
    PublisherRun run;
    const auto start = std::chrono::steady_clock::now();
    // The lambda captures locals by reference, which holds because io.run() below keeps this
    // function from returning while the coroutine is at work.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await open_connection("127.0.0.1", port, 2000ms);
            if (!conn) {
                run.connect_error = conn.error().text;
                co_return;
            }
            auto [tx, rx] = make_start_channel();
            // The receiver runs beside the task on the same io_context. The sender is moved into
            // the task, so the channel closes when the task lets go of it, and that is what ends
            // this coroutine.
            asio::co_spawn(io, drain(std::move(rx), run.received), asio::detached);
            const PublishTarget target{.host = "127.0.0.1", .port = port, .app = "live", .stream_name = "s1"};
            // Without a value the argument is left out, so that the task's own default timeout
            // applies; the ten-second test relies on this.
            if (phase_timeout)
                run.outcome = co_await run_command_task(kTsFileClient, target, meta, *conn, std::move(tx), *phase_timeout);
            else
                run.outcome = co_await run_command_task(kTsFileClient, target, meta, *conn, std::move(tx));
            // Taken before `after` runs, so that its work does not count.
            run.took = std::chrono::steady_clock::now() - start;
            if (after) co_await after(*conn);
        },
        asio::detached);
    io.run();
    return run;
}

// The signal must come exactly once and the channel must then close; a second text would make the
// comparison fail.
const std::vector<std::string> kStarted = {"START_PUSH", "(closed)"};
const std::vector<std::string> kNotStarted = {"(closed)"};

// The client's side of the exchange as the server saw it: "<command> cs<id> s<stream>".
std::vector<std::string> sequence(const std::vector<zeri::rtmp::Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        // Set Chunk Size has no command name in its body, so it gets one here; all other messages
        // are named by what they carry.
        const std::string name = m.type == 1 ? "SetChunkSize" : command_name(m);
        out.push_back(fmt::format("{} cs{} s{} t{}", name, m.chunk_stream_id, m.stream_id, m.type));
    }
    return out;
}

// Tests index the received messages by their place in this list: 0 is connect, 1 Set Chunk Size, 5
// publish and 6 the metadata. The last two go out on stream 1, the others on stream 0.
const std::vector<std::string> kPublishSequence = {
    "connect cs3 s0 t20",       "SetChunkSize cs2 s0 t1", "releaseStream cs3 s0 t20", "FCPublish cs3 s0 t20",
    "createStream cs3 s0 t20",  "publish cs8 s1 t20",     "@setDataFrame cs4 s1 t18",
};

TEST(RtmpCommandTask, PublishesWhateverTheHandshakeCut) {
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;  // of S0 S1 S2; the rest goes last
    };
    // S0 is 1 byte and S1 and S2 are 1536 each, 3073 in all. In the last row the cuts fall at 5,
    // 1605 and 3071: inside S1, inside S2, and two bytes before the end.
    const Case cases[] = {
        {"S0, S1, S2 apart", {1, 1536, 1536}},
        {"all at once", {3073}},
        {"S0+S1 as 1000 and 537", {1000, 537}},
        {"S0 alone, S1 as 1000 and 536", {1, 1000, 536}},
        {"S0 alone, S1 and S2 together", {1, 3072}},
        {"across every border", {5, 1600, 1466, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server's script fills these while the client runs, so they are declared before the
        // server and read only after wait_done().
        std::vector<zeri::rtmp::Message> seen;
        Buffer c2, s1;
        bool served = false;
        FakeRtmpServer server([&](FakeRtmpPeer& peer) {
            served = peer.serve_until_publish(c.pieces) && peer.await_command("@setDataFrame").has_value();
            // The copies are taken once the client has gone, when nothing more can arrive.
            peer.wait_closed();
            seen = peer.received;
            c2 = peer.c2;
            s1 = peer.s1();
        });
        const PublisherRun run = run_publisher(server.port(), kMeta);
        ASSERT_TRUE(server.wait_done());
        EXPECT_TRUE(served);
        EXPECT_EQ(run.outcome, CommandOutcome::Published);
        EXPECT_EQ(run.received, kStarted);
        EXPECT_EQ(sequence(seen), kPublishSequence);
        // C2 echoes S1's time and random part around four zero bytes.
        Buffer expected(s1.begin(), s1.begin() + 4);
        expected.resize(8, 0);
        // Bytes 4 to 7 of S1 are passed over, not copied: 4 bytes of time, 4 zeros and 1528 random
        // bytes make up the 1536.
        expected.insert(expected.end(), s1.begin() + 8, s1.end());
        EXPECT_EQ(c2, expected);
    }
}

TEST(RtmpCommandTask, SendsTheExactCommandValues) {
    std::vector<zeri::rtmp::Message> seen;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        if (peer.serve_until_publish()) peer.await_command("@setDataFrame");
        peer.wait_closed();
        seen = peer.received;
    });
    const PublisherRun run = run_publisher(server.port(), kMeta);
    ASSERT_TRUE(server.wait_done());
    ASSERT_EQ(sequence(seen), kPublishSequence);

    // The values of a command are its name, its transaction number and then its arguments, so for
    // connect the object is the third.
    auto connect = command_values(seen[0]);
    ASSERT_EQ(connect.size(), 3u);
    EXPECT_EQ(connect[1].number, 1);
    EXPECT_EQ(connect[2].string_property("app"), "live");
    EXPECT_EQ(connect[2].string_property("type"), "nonprivate");
    EXPECT_EQ(connect[2].string_property("flashVer"), "FMLE/3.0 (compatible; Lavf58.29.100)");
    EXPECT_EQ(connect[2].string_property("tcUrl"), fmt::format("rtmp://127.0.0.1:{}/live", server.port()));
    // Set Chunk Size announces 4096, big-endian.
    EXPECT_EQ(seen[1].body, hex("00001000"));
    // One expected command: its index among the received messages, its transaction number and the
    // string arguments that follow the null.
    struct Command {
        std::size_t at;
        double transaction;
        std::vector<std::string> texts;
    };
    const Command commands[] = {{2, 2, {"s1"}}, {3, 3, {"s1"}}, {4, 4, {}}, {5, 5, {"s1", "live"}}};
    for (const auto& c : commands) {
        auto values = command_values(seen[c.at]);
        // Name, transaction number and null make three values before the texts. The count is
        // asserted first because the lines below index into the list.
        ASSERT_EQ(values.size(), 3 + c.texts.size());
        EXPECT_EQ(values[1].number, c.transaction);
        EXPECT_EQ(values[2].kind, Amf0Marker::Null);
        for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(values[3 + i].text, c.texts[i]);
    }
    // The metadata message carries no transaction number: the name is followed directly by
    // "onMetaData" and the array.
    auto meta = command_values(seen[6]);
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(meta[1].text, "onMetaData");
    EXPECT_EQ(meta[2].kind, Amf0Marker::EcmaArray);
    EXPECT_EQ(meta[2].declared_count, 4u);
    // The pointer is asserted before the next line reads through it.
    ASSERT_NE(meta[2].property("width"), nullptr);
    EXPECT_EQ(meta[2].property("width")->number, 160);
    EXPECT_EQ(meta[2].property("stereo")->boolean, true);
    EXPECT_EQ(meta[2].string_property("encoder"), "Orvane");
    EXPECT_EQ(run.received, kStarted);
}

// What a server answers to which command, after the handshake.
struct Answer {
    std::string after;
    std::vector<zeri::rtmp::Message> messages;
    Buffer raw = {};  // sent as it is, after the messages
};

// A server that answers as far as `answers` go, then waits for the client to go, or closes.
FakeRtmpServer::Script answering(std::vector<Answer> answers, bool then_close = false) {
    // The answers are moved into the script, because it runs after this function has returned. If
    // the handshake fails or an awaited command never comes, the script just ends, and that closes
    // the connection, as it does with `then_close`.
    return [answers = std::move(answers), then_close](FakeRtmpPeer& peer) {
        if (!peer.handshake()) return;
        for (const auto& a : answers) {
            if (!peer.await_command(a.after)) return;
            peer.send_messages(a.messages);
            if (!a.raw.empty()) peer.send(a.raw);
        }
        if (!then_close) peer.wait_closed();
    };
}

// A server that must see the publish through to START_PUSH.
void expect_published(FakeRtmpServer::Script script) {
    FakeRtmpServer server(std::move(script));
    const PublisherRun run = run_publisher(server.port(), kMeta);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(run.outcome, CommandOutcome::Published);
    EXPECT_EQ(run.received, kStarted);
}

TEST(RtmpCommandTask, UnderstandsALongResultIn128ByteChunks) {
    // The server never raises its chunk size: a 1200-byte _result comes as ten 128-byte chunks,
    // each sent on its own.
    expect_published([](FakeRtmpPeer& peer) {
        if (!peer.handshake() || !peer.await_command("connect")) return;
        const Buffer result = peer.writer.write(connect_result("NetConnection.Connect.Success", std::string(1000, 'd')));
        std::vector<std::size_t> chunk_pieces;
        // The first piece is the 12-byte header with 128 bytes of body, 140 in all; each later one
        // is a C3 byte with 128 more, 129 in all. For a body of 1200 bytes that makes nine pieces
        // up to offset 1172, and the rest, C3 and 48 bytes, goes last.
        for (std::size_t at = 12 + 128; at < result.size(); at += 129) chunk_pieces.push_back(at == 140 ? 140 : 129);
        peer.send_pieces(result, chunk_pieces, 20ms);
        if (!peer.await_command("createStream")) return;
        peer.send_messages({create_stream_result()});
        if (!peer.await_command("publish")) return;
        peer.send_messages({on_status("NetStream.Publish.Start")});
        peer.await_command("@setDataFrame");
        peer.wait_closed();
    });
}

TEST(RtmpCommandTask, StartsAtOnceWhenThePublishWasConfirmedEarly) {
    // The status comes with the createStream result, before publish was even sent: the publish
    // goes out, and the metadata and START_PUSH follow without waiting for more.
    expect_published(answering({{"connect", {connect_result()}},
                                {"createStream", {create_stream_result(), on_status("NetStream.Publish.Start")}},
                                {"@setDataFrame", {}}}));
}

// Adds a log to the tests that look for the line a failure leaves behind.
class RtmpCommandTaskEnds : public LogDirTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, since the log is opened in the directory it provides.
        LogDirTest::SetUp();
        zeri::logger::init_log("info", logs());
    }
};

TEST_F(RtmpCommandTaskEnds, WhenTheServerFailsAtAnyPhase) {
    struct Case {
        const char* what;
        FakeRtmpServer::Script script;
        CommandOutcome outcome;
        // Searched for as a part of the log, so a row may give the whole line or just its telling
        // end.
        const char* log_line;
    };
    // The two steps shared by servers that fail late. The more of them a row uses, the later the
    // phase that its log line names.
    const Answer connected{"connect", {connect_result()}};
    const Answer stream_created{"createStream", {create_stream_result()}};
    // A connect result with another code is not a refusal: the client goes on waiting and times
    // out in the connection phase, while an error reply ends the task as refused at once. C9 in
    // the last row is a type 3 header on chunk stream 9, which has no earlier header to continue.
    const Case cases[] = {
        {"silent from the start",
         [](FakeRtmpPeer& peer) {
             peer.read_c0c1();
             peer.wait_closed();
         },
         CommandOutcome::TimedOut,
         "WARN - zeri::rtmp::ts_file_client - The remote rtmp server has not answered in time : handshake_c0c1"},
        {"S0 and S1, never S2",
         [](FakeRtmpPeer& peer) {
             auto c1 = peer.read_c0c1();
             if (!c1) return;
             const Buffer s = FakeRtmpPeer::make_s0s1s2(*c1);
             // S0 and S1 take 1537 bytes, and 100 bytes of S2 follow. The client can therefore
             // send C2 but never has S2 whole, and the timeout names handshake_c2 instead of
             // handshake_c0c1.
             peer.send(ByteView(s).first(1537 + 100));
             peer.wait_closed();
         },
         CommandOutcome::TimedOut, "has not answered in time : handshake_c2"},
        {"no answer to connect", answering({}), CommandOutcome::TimedOut, "has not answered in time : connection"},
        {"a connect result without the success code",
         answering({{"connect", {window_ack_size_message(1000), connect_result("NetConnection.Connect.Closed")}}}),
         CommandOutcome::TimedOut, "has not answered in time : connection"},
        {"no answer to createStream", answering({connected}), CommandOutcome::TimedOut,
         "has not answered in time : createStream"},
        {"no publish confirmation", answering({connected, stream_created}), CommandOutcome::TimedOut,
         "has not answered in time : publish"},
        {"closes after C0C1", [](FakeRtmpPeer& peer) { peer.read_c0c1(); }, CommandOutcome::Closed,
         "WARN - zeri::rtmp::ts_file_client - The remote rtmp server has closed the TCP connection"},
        {"closes after the connect result", answering({connected, {"createStream", {}}}, true), CommandOutcome::Closed,
         "The remote rtmp server has closed the TCP connection"},
        {"another version",
         [](FakeRtmpPeer& peer) {
             if (!peer.read_c0c1()) return;
             // The braces make a buffer of one byte with the value 6; parentheses would make six
             // zero bytes. That one version byte is enough for the client to give up.
             peer.send(Buffer{6});
             peer.wait_closed();
         },
         CommandOutcome::BadHandshake, "The remote rtmp server failed the handshake : the server speaks RTMP version 6"},
        {"connect rejected", answering({{"connect", {connect_error()}}}), CommandOutcome::Refused,
         "refused the publish : NetConnection.Connect.Rejected Connection rejected."},
        {"publish refused",
         answering({connected, stream_created,
                    {"publish", {on_status("NetStream.Publish.BadName", "error", "Already publishing")}}}),
         CommandOutcome::Refused, "refused the publish : NetStream.Publish.BadName Already publishing"},
        {"nonsense after S2", answering({{"connect", {}, hex("C9 0102")}}), CommandOutcome::BadChunkStream,
         "sent what is not an rtmp chunk stream : chunk stream 9 continues a message header it never had"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRtmpServer server(c.script);
        // The limit of 400 ms applies to each phase and keeps the rows that time out short.
        const PublisherRun run = run_publisher(server.port(), kMeta, 400ms);
        ASSERT_TRUE(server.wait_done());
        // The outcome is empty when the connection was never opened, so the message checks it
        // before printing.
        EXPECT_EQ(run.outcome, c.outcome) << (run.outcome ? outcome_text(*run.outcome) : "none");
        EXPECT_EQ(run.received, kNotStarted) << "the media side is let go without START_PUSH";
        EXPECT_NE(access().find(c.log_line), std::string::npos) << access();
    }
}

TEST_F(RtmpCommandTaskEnds, ASilentServerGetsTenSeconds) {
    FakeRtmpServer server([](FakeRtmpPeer& peer) {
        peer.read_c0c1();
        // The server has to outwait the client's ten seconds; if it left first, the outcome would
        // be Closed and not TimedOut.
        peer.wait_closed(15s);
    });
    const PublisherRun run = run_publisher(server.port(), kMeta, std::nullopt);
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(run.outcome, CommandOutcome::TimedOut);
    EXPECT_GE(run.took, 10s);
    // The upper bound leaves room for a slow machine, yet is below the twenty seconds that two
    // phases would take.
    EXPECT_LT(run.took, 14s);
    EXPECT_EQ(run.received, kNotStarted);
}

TEST(RtmpCommandTask, DeviceStreamTaskSendsNoMetadata) {
    std::vector<zeri::rtmp::Message> seen;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        peer.serve_until_publish();
        peer.wait_closed();
        seen = peer.received;
    });
    asio::io_context io;
    std::vector<std::string> received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await open_connection("127.0.0.1", server.port(), 2000ms);
            if (!conn) co_return;
            auto [tx, rx] = make_start_channel();
            // No one reads the channel until this returns, so START_PUSH has to wait in it. The
            // sender is moved in, which lets the loop below end once the channel is closed.
            co_await start_signal("127.0.0.1", "gb", "34020000001320000001_34020000001320000001", server.port(), *conn,
                                  std::move(tx));
            for (;;) {
                auto text = co_await rx.receive();
                if (!text) break;
                received.push_back(*text);
            }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(received, std::vector<std::string>{"START_PUSH"});
    auto expected = kPublishSequence;
    // The metadata is the last entry of the list, and this task must stop at publish.
    expected.pop_back();
    EXPECT_EQ(sequence(seen), expected);
    ASSERT_GE(seen.size(), 6u);
    // Message 5 is publish and its value 3 the first argument after the null: the stream name,
    // which must arrive whole with its underscore.
    EXPECT_EQ(command_values(seen[5])[3].text, "34020000001320000001_34020000001320000001");
}

TEST_F(RtmpCommandTaskEnds, MediaGoesOutWholeAndAFailedWriteIsReported) {
    // Two senders at once on one connection: each message arrives whole, none cut into the other.
    std::vector<zeri::rtmp::Message> media;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        if (!peer.serve_until_publish() || !peer.await_command("@setDataFrame")) return;
        // Two senders with two messages each give four. After them the script returns, and its end
        // closes the connection under the publisher.
        while (media.size() < 4) {
            auto m = peer.next_message();
            if (!m) break;
            media.push_back(std::move(*m));
        }
        // Then the server goes away while the publisher writes on.
    });
    bool failed_write = false;
    const PublisherRun run = run_publisher(server.port(), kMeta, 2000ms, [&](std::shared_ptr<SharedConnection> conn) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Buffer big(300000);
        // The pattern repeats every 251 bytes, which does not divide the chunk size of 4096, so
        // successive chunks begin at different values. With a period of 256 they would all look
        // alike, and a swapped chunk would go unseen.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
        int finished = 0;
        for (std::uint8_t sender = 0; sender < 2; ++sender)
            asio::co_spawn(
                ex,
                [&, sender, conn]() -> asio::awaitable<void> {
                    for (int i = 0; i < 2; ++i) {
                        Buffer body = big;
                        // The first byte says who sent the message, so the pattern check further
                        // down starts at byte 1.
                        body[0] = sender;
                        co_await send_chunk_data(kTsFileClient,
                                                 make_chunk_for_first_frame(kVideoMessages, body, 40 * i), *conn);
                    }
                    ++finished;
                },
                asio::detached);
        asio::steady_timer wait(ex);
        // Waits on a timer because the senders share this io_context: a blocking wait here would
        // keep them from ever finishing.
        while (finished < 2) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        // This does block the io_context, which is all right only because both senders have
        // finished by now.
        EXPECT_TRUE(server.wait_done());
        // The first writes after the peer has gone can still succeed, as the system accepts bytes
        // before it learns of the close. So the write is repeated until one fails, 50 times at
        // most.
        for (int i = 0; i < 50 && !failed_write; ++i) {
            const bool sent = co_await send_chunk_data(
                kTsFileClient, make_chunk_for_first_frame(kVideoMessages, big, 40), *conn, 2000ms);
            failed_write = !sent;
        }
    });
    EXPECT_EQ(run.received, kStarted);
    ASSERT_EQ(media.size(), 4u);
    int from[2] = {0, 0};
    for (const auto& m : media) {
        ASSERT_EQ(m.body.size(), 300000u);
        // Keeps the index into `from` within its two entries.
        ASSERT_LT(m.body[0], 2);
        ++from[m.body[0]];
        // The two senders write the same pattern, but a chunk of one inside the other's message
        // would sit at a different offset and break the sequence.
        for (std::size_t i = 1; i < m.body.size(); ++i)
            ASSERT_EQ(m.body[i], i % 251) << "message cut into at byte " << i;
    }
    EXPECT_EQ(from[0], 2);
    EXPECT_EQ(from[1], 2);
    EXPECT_TRUE(failed_write);
    EXPECT_NE(error().find("ERROR - zeri::rtmp::ts_file_client - rtmp send media data, failed to write to stream: "),
              std::string::npos)
        << error();
}

}  // namespace command_task_test
