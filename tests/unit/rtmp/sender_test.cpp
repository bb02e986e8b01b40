/*
 * Drives the live sender from a media session to the messages an RTMP server receives. The first
 * tests call the builders directly: metadata, sequence headers, frames made from units, and the
 * writer's timestamps. The later ones run the whole publisher on an io_context against a fake
 * server, whose handler can gather what arrives after the publish into a Seen. Session fills the
 * media session that push_to hands over by shared pointer, so a test can append media or end the
 * session while the publisher runs. Results kept by the server's handler are read only after
 * wait_done.
 */
#include "rtmp/sender.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media/session.h"
#include "rtmp/amf0.h"
#include "rtmp/client.h"
#include "rtmp/packet_writer.h"
#include "support/fake_rtmp_server.h"
#include "support/orvane_fixture.h"
#include "support/ps_feed.h"
#include "support/ts_fixtures.h"

namespace sender_test {

namespace asio = boost::asio;
using namespace zeri::rtmp;
using namespace std::chrono_literals;
namespace zm = zeri::media;
using zeri::test::FakeRtmpPeer;
using zeri::test::FakeRtmpServer;
using Vec = std::vector<std::uint8_t>;

const Vec kSps = {0x67, 0x42, 0xE0, 0x1E, 0xAB, 0xCD};
const Vec kPps = {0x68, 0xCE, 0x38, 0x80};

zm::NaluPacket unit(Vec data, std::uint64_t ts = 0) { return {std::move(data), ts, 0}; }

// A media session as the invitation makes it.
struct Session {
    explicit Session(std::string k) : key(std::move(k)), media(std::make_shared<zm::MediaSession>(key)) {}
    void video_info(std::string codec, std::uint16_t w = 0, std::uint16_t h = 0) {
        zm::VideoInfo v;
        v.codec_name = std::move(codec);
        v.width = w;
        v.height = h;
        media->set_video_info(v);
    }
    void audio_info(std::uint32_t rate, std::uint8_t channels, Vec asc = {}) {
        zm::AudioInfo a;
        a.clock_rate = rate;
        a.channels = channels;
        a.audio_specific_config = std::move(asc);
        media->set_audio_info(a);
    }
    void parameter_sets() {
        media->set_sps(kSps);
        media->set_pps(kPps);
    }
    // Declared before media because media's initializer reads it: members are built in the order
    // of declaration, whatever the initializer list says.
    std::string key;
    std::shared_ptr<zm::MediaSession> media;
};

std::string meta_text(const std::vector<MetaItem>& items) {
    std::string out;
    for (const auto& i : items) out += i.name + "=" + boost::json::serialize(i.value) + " ";
    return out;
}

TEST(SenderMetadata, FromTheCodecRecords) {
    struct Case {
        const char* name;
        std::optional<std::string> codec;  // no video record when nullopt
        std::uint16_t width, height;
        std::optional<std::pair<std::uint32_t, std::uint8_t>> audio;
        bool video_on, audio_on;
        std::string want;
    };
    // A width or height of 0 adds no item, and a switch that is on adds nothing without a record
    // behind it. PS yields the same codec id as H264. The codec name is compared with its case, so
    // h264 matches nothing and leaves only the duration.
    const Case cases[] = {
        {"PS, no size, no audio record", "PS", 0, 0, std::nullopt, true, true, "duration=0 videocodecid=7 "},
        {"H264 with size", "H264", 160, 120, std::nullopt, true, false,
         "duration=0 width=160 height=120 videocodecid=7 "},
        {"H265", "H265", 0, 0, std::nullopt, true, false, "duration=0 videocodecid=12 "},
        {"lower-case name", "h264", 0, 0, std::nullopt, true, false, "duration=0 "},
        {"mono 8000", std::nullopt, 0, 0, std::pair<std::uint32_t, std::uint8_t>{8000, 1}, true, true,
         "duration=0 audiosamplerate=8000 audiosamplesize=16 stereo=false audiocodecid=10 "},
        {"stereo", std::nullopt, 0, 0, std::pair<std::uint32_t, std::uint8_t>{44100, 2}, false, true,
         "duration=0 audiosamplerate=44100 audiosamplesize=16 stereo=true audiocodecid=10 "},
        {"switches off", "PS", 640, 480, std::pair<std::uint32_t, std::uint8_t>{8000, 1}, false, false, "duration=0 "},
    };
    for (const auto& c : cases) {
        Session s("34020000001320000101_34020000001310000101");
        if (c.codec) s.video_info(*c.codec, c.width, c.height);
        if (c.audio) s.audio_info(c.audio->first, c.audio->second);
        EXPECT_EQ(meta_text(get_meta_data(*s.media, c.video_on, c.audio_on)), c.want) << c.name;
    }
}

TEST(SenderSequenceHeaders, VideoAndAudio) {
    Session s("34020000001320000102_34020000001310000102");
    EXPECT_FALSE(make_rtmp_for_avc_seq_header(*s.media)) << "no parameter sets yet";
    // One byte short: the level would be byte 3, so no header can be made until the full SPS
    // replaces this one.
    s.media->set_sps(Vec{0x67, 0x42, 0xE0});
    s.media->set_pps(kPps);
    EXPECT_FALSE(get_avc_seq_header(*s.media)) << "an SPS without profile and level waits for a usable one";
    s.parameter_sets();
    // Version 1, SPS bytes 1 to 3, FF, E1, length 6 and the SPS, then 01, length 4 and the PPS: 21
    // bytes. With the 5-byte video header the message length below is 26.
    const Vec record = {0x01, 0x42, 0xE0, 0x1E, 0xFF, 0xE1, 0x00, 0x06, 0x67, 0x42, 0xE0,
                        0x1E, 0xAB, 0xCD, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x38, 0x80};
    EXPECT_EQ(get_avc_seq_header(*s.media), record);
    Vec message = {0x06, 0, 0, 0, 0, 0, 26, 0x09, 0x01, 0, 0, 0, 0x17, 0, 0, 0, 0};
    message.insert(message.end(), record.begin(), record.end());
    EXPECT_EQ(make_rtmp_for_avc_seq_header(*s.media), message);

    struct Aac {
        std::string config;
        Vec asc;
        Vec want;
    };
    // The config text is read as pairs of hex digits in either case and wins over the raw bytes
    // whenever it is not empty: zz gives an empty config although raw bytes are there. An odd
    // length gives none either. A plus passes as a sign, so +1+2 reads as 01 02.
    for (const Aac& c : {Aac{"1408", {}, {0xAF, 0x00, 0x14, 0x08}}, Aac{"141", {}, {0xAF, 0x00}},
                         Aac{"", {0x12, 0x10}, {0xAF, 0x00, 0x12, 0x10}}, Aac{"1a0F", {}, {0xAF, 0x00, 0x1A, 0x0F}},
                         Aac{"+1+2", {}, {0xAF, 0x00, 0x01, 0x02}}, Aac{"zz", {0x12, 0x10}, {0xAF, 0x00}},
                         Aac{"\xC3\xA9", {}, {0xAF, 0x00}}}) {
        zm::AudioInfo info;
        info.config = c.config;
        info.audio_specific_config = c.asc;
        EXPECT_EQ(make_aac_seq_header_body(info), c.want) << c.config;
    }
}

Vec with_length(std::initializer_list<Vec> units) {
    Vec out;
    for (const auto& u : units) {
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(u.size() >> shift));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

TEST(SenderFrames, AccessUnitsAndParameterSetCaches) {
    const Vec sei = {0x06, 0x05, 0x01};
    const Vec idr = {0x65, 0x88, 0x84};
    // Whether a slice opens a picture shows in the first bit after the unit's header byte: 0x88
    // and 0x9A start with 1, the Exp-Golomb code for 0, while 0x12 starts with 0 and so continues
    // the picture before it.
    const Vec idr_second_slice = {0x65, 0x12, 0x34};  // first_mb_in_slice != 0
    const Vec p1 = {0x41, 0x9A, 0x01};
    const Vec p2 = {0x41, 0x9A, 0x02};
    VideoCaches caches;
    // Nine units, three frames. The two slices at 1000 share one frame behind the SEI and the
    // parameter sets; the delimiter and the empty unit leave no bytes in any frame; p1 and p2 part
    // into two.
    auto frames = make_video_frames({unit(sei, 1000), unit(kSps, 1000), unit(kPps, 1000), unit(idr, 1000),
                                     unit(idr_second_slice, 1000), unit({0x09, 0xF0}, 1040), unit(p1, 1040),
                                     unit({}, 1040), unit(p2, 1080)},
                                    caches);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].is_key);
    EXPECT_EQ(frames[0].data, with_length({sei, kSps, kPps, idr, idr_second_slice}));
    EXPECT_EQ(frames[0].timestamp, 1000u);
    EXPECT_FALSE(frames[1].is_key);
    EXPECT_EQ(frames[1].data, with_length({p1}));
    EXPECT_EQ(frames[2].data, with_length({p2}));

    // A later turn: the caches stay; parameter sets alone give no frame.
    EXPECT_TRUE(make_video_frames({unit(kSps), unit(kPps)}, caches).empty());
    // This IDR comes without any sets, so what stands before it is from the caches filled by
    // earlier calls. Though sent twice, SPS and PPS appear once.
    frames = make_video_frames({unit(idr, 2000)}, caches);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, with_length({sei, kSps, kPps, idr}));

    // Two pictures of one time, each beginning at macroblock 0, stay two frames.
    EXPECT_EQ(make_video_frames({unit(p1, 5), unit(p2, 5)}, caches).size(), 2u);
}

struct Header {
    std::uint8_t fmt;
    std::uint32_t timestamp;  // or delta
};
// Types 0 and 1 both keep a 24-bit big-endian time field right after the first byte, so one
// reading serves both: an absolute time for type 0, a delta for type 1.
Header header_of(const Buffer& message) {
    return {static_cast<std::uint8_t>(message[0] >> 6),
            (std::uint32_t{message[1]} << 16) | (std::uint32_t{message[2]} << 8) | message[3]};
}

// A device's times as the writer sends them: video deltas of 0 when the time goes back, audio
// repeating its last delta; the first message of each kind at its time since the base.
TEST(SenderTimestamps, DeltasNeverGoBack) {
    using zeri::file_format::MediaPacket;
    using zeri::file_format::StreamKind;
    PacketWriter video(kDeviceTimes);
    std::vector<Header> got;
    const Buffer slice = {0, 0, 0, 1, 0x41};
    // The base of 1000 is taken off the first time, giving 0; then come deltas of 40, 0 and, for
    // 1020 after 1040, 0 again.
    for (std::uint64_t ts : {1000, 1040, 1040, 1020})
        got.push_back(header_of(video.write(MediaPacket{StreamKind::Video, ts, ts, false, as_text(slice)}, ts, 0, 1000)));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].fmt, 0);
    EXPECT_EQ(got[0].timestamp, 0u);
    EXPECT_EQ(got[1].fmt, 1);
    EXPECT_EQ(got[1].timestamp, 40u);
    EXPECT_EQ(got[2].timestamp, 0u);
    EXPECT_EQ(got[3].timestamp, 0u);
    // With device times the last time follows the clock back to 1020, so a next picture would
    // count from there, not from 1040.
    EXPECT_EQ(video.last(StreamKind::Video), 1020u);

    PacketWriter audio(kDeviceTimes);
    std::vector<std::uint32_t> deltas;
    const Buffer frame = {0x21};
    // The repeated 46 would make a delta of 0; audio sends its last delta of 23 instead.
    for (std::uint64_t ts : {0, 23, 46, 46}) {
        const auto m = audio.write(MediaPacket{StreamKind::Audio, ts, ts, true, as_text(frame)}, ts);
        deltas.push_back(header_of(m).timestamp);
        EXPECT_EQ(Buffer(m.end() - 3, m.end()), (Buffer{0xAF, 0x01, 0x21}));
    }
    EXPECT_EQ(deltas, (std::vector<std::uint32_t>{0, 23, 23, 23}));
    EXPECT_EQ(audio.last_delta(StreamKind::Audio), 23u);

    // The first message of a kind that starts later than the other keeps the distance.
    PacketWriter late(kDeviceTimes);
    // 3000 - 1000 = 2000 is the time, and the composition offset of 80 is 0x50. With an empty
    // payload, the bytes after the 12-byte type 0 header are the video header alone.
    const auto m = late.write(MediaPacket{StreamKind::Video, 3000, 3000, true, {}}, 3000, 80, 1000);
    EXPECT_EQ(header_of(m).timestamp, 2000u);
    EXPECT_EQ(Buffer(m.begin() + 12, m.end()), (Buffer{0x17, 0x01, 0x00, 0x00, 0x50}));
}

// What a fake engine saw of one connection after the publish was confirmed.
struct Seen {
    std::vector<zeri::rtmp::Message> media;
};

void collect_until_closed(FakeRtmpPeer& peer, Seen& seen) {
    while (auto m = peer.next_message(3000ms)) seen.media.push_back(std::move(*m));
}

std::vector<zeri::rtmp::Message> of_type(const Seen& s, std::uint8_t type) {
    std::vector<zeri::rtmp::Message> out;
    for (const auto& m : s.media)
        if (m.type == type) out.push_back(m);
    return out;
}

DevicePush push_to(std::uint16_t port, std::shared_ptr<zm::MediaSession> media, std::chrono::milliseconds timeout) {
    DevicePush p;
    p.gb_session_id = "call-1";
    // Must come before the move below, which leaves media null.
    p.stream_name = media->key();
    p.media = std::move(media);
    p.port = port;
    p.app = "gb";
    p.stream_timeout = timeout;
    p.reconnect_interval = 100ms;
    p.audio = true;
    return p;
}

TEST(DevicePublisher, SendsTheSessionAndEndsWhenTheMediaStops) {
    Session s("34020000001320000103_34020000001310000103");
    s.video_info("PS", 160, 120);
    s.audio_info(44100, 1, {0x12, 0x08});
    s.parameter_sets();
    // Two key pictures, at 1000 and 1080. The publish begins at the later one, so the first two
    // pictures are skipped and 1080 becomes time 0: the picture at 1120 goes out at 40 and the
    // audio at 1103 at 23.
    s.media->append_video({unit(kSps, 1000), unit(kPps, 1000), unit({0x65, 0x80, 0x01}, 1000),
                             unit({0x41, 0x9A, 0x01}, 1040), unit(kSps, 1080), unit(kPps, 1080),
                             unit({0x65, 0x80, 0x02}, 1080), unit({0x41, 0x9A, 0x02}, 1120)});
    s.media->append_audio({{{0x21, 0x01}, 1080}, {{0x21, 0x02}, 1103}});

    Seen seen;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        if (peer.serve_until_publish()) collect_until_closed(peer, seen);
    });
    asio::io_context io;
    auto push = push_to(server.port(), s.media, 300ms);
    const auto began = std::chrono::steady_clock::now();
    asio::co_spawn(io, start_push(std::move(push)), asio::detached);
    // No alive callback is set, so the publisher ends once no media has come for the 300 ms; run
    // returns only then, which makes took cover that wait.
    io.run();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(server.wait_done());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms) << "ends a little after the stream time-out";

    ASSERT_FALSE(seen.media.empty());
    EXPECT_EQ(seen.media[0].type, 18) << "the metadata first";
    auto values = zeri::rtmp::decode_amf0(seen.media[0].body);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 3u);
    EXPECT_EQ((*values)[0].text, "@setDataFrame");
    std::string names;
    for (const auto& p : (*values)[2].properties) names += p.key + " ";
    EXPECT_EQ(names, "duration width height videocodecid audiosamplerate audiosamplesize stereo audiocodecid ");

    const auto video = of_type(seen, 9);
    ASSERT_EQ(video.size(), 3u) << "sequence header, then the frames from the last key picture";
    EXPECT_EQ(Buffer(video[0].body.begin(), video[0].body.begin() + 5), (Buffer{0x17, 0, 0, 0, 0}));
    EXPECT_EQ(video[1].body[0], 0x17);
    // Compared from past the 5-byte video header: the sequence header went out already, yet the
    // key picture still carries its SPS and PPS.
    EXPECT_EQ(Buffer(video[1].body.begin() + 5, video[1].body.end()),
              with_length({kSps, kPps, {0x65, 0x80, 0x02}}));
    EXPECT_EQ(video[1].timestamp, 0u);
    EXPECT_EQ(video[2].body[0], 0x27);
    EXPECT_EQ(video[2].timestamp, 40u);

    const auto audio = of_type(seen, 8);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].body, (Buffer{0xAF, 0x00, 0x12, 0x08}));
    EXPECT_EQ(audio[1].timestamp, 0u);
    EXPECT_EQ(audio[2].timestamp, 23u);
    EXPECT_EQ(audio[2].body, (Buffer{0xAF, 0x01, 0x21, 0x02}));
}

TEST(DevicePublisher, ConnectsAgainAfterABrokenConnectionWhileTheSessionLives) {
    Session s("34020000001320000104_34020000001310000104");
    s.video_info("PS");
    s.parameter_sets();

    Seen first, second;
    int connection = 0;
    FakeRtmpServer server(
        [&](FakeRtmpPeer& peer) {
            // The handler runs once for each connection. The first takes one message after the
            // publish and closes; the second gathers what follows to the end.
            if (++connection == 1) {
                if (peer.serve_until_publish() && peer.next_message()) peer.close();  // the engine goes away
                return;
            }
            if (peer.serve_until_publish()) collect_until_closed(peer, second);
        },
        2);

    std::atomic<bool> alive = true;
    asio::io_context io;
    auto push = push_to(server.port(), s.media, 400ms);
    push.audio = false;
    push.alive = [&] { return alive.load(); };
    asio::co_spawn(io, start_push(std::move(push)), asio::detached);
    // The device sends a picture every 40 ms, a key picture every 10, for 1.5 s.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            // 38 pictures at 40 ms make 1.52 s, with key pictures at i = 0, 10, 20 and 30. After
            // the break and the 100 ms wait this leaves later key pictures for the second publish
            // to start at.
            for (std::uint64_t i = 0; i < 38; ++i) {
                const std::uint64_t ts = 1000 + 40 * i;
                if (i % 10 == 0)
                    s.media->append_video({unit(kSps, ts), unit(kPps, ts), unit({0x65, 0x80, 0x01}, ts)});
                else
                    s.media->append_video({unit({0x41, 0x9A, 0x01}, ts)});
                t.expires_after(40ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            // Cleared only after the last picture: while it is true, a lost connection makes the
            // publisher connect again.
            alive = false;
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(connection, 2);
    const auto video = of_type(second, 9);
    // The sequence header, a key picture and at least one more, or the loop below would compare
    // nothing.
    ASSERT_GE(video.size(), 3u);
    EXPECT_EQ(video[1].body[0], 0x17) << "the new publish starts at a key picture";
    for (std::size_t i = 2; i < video.size(); ++i) EXPECT_GT(video[i].timestamp, video[i - 1].timestamp) << i;
}

TEST(DevicePublisher, NoMediaWithoutAConfirmedPublish) {
    Session s("34020000001320000105_34020000001310000105");
    s.parameter_sets();
    s.media->append_video({unit(kSps), unit(kPps), unit({0x65, 0x80})});
    std::vector<zeri::rtmp::Message> seen;
    FakeRtmpServer server([&](FakeRtmpPeer& peer) {
        // The engine refuses: it closes after connect.
        if (!peer.handshake() || !peer.await_command("connect")) return;
        peer.close();
    });
    int asked = 0;
    asio::io_context io;
    auto push = push_to(server.port(), s.media, 300ms);
    // True for the first question and false for the second, so the failed publish is followed by
    // no other.
    push.alive = [&] { return ++asked < 2; };
    asio::co_spawn(io, start_push(std::move(push)), asio::detached);
    io.run();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(asked, 2) << "one publish, then the session had ended";
    // The units are still in the session: media is taken out only after the publish is confirmed,
    // so a refused attempt loses none.
    EXPECT_EQ(s.media->video().size(), 3u) << "nothing taken";

    // A stream name that is not two identifiers is refused before any connection.
    auto bad = push_to(1, std::make_shared<zm::MediaSession>("../x"), 300ms);
    asio::io_context io2;
    asio::co_spawn(io2, start_push(std::move(bad)), asio::detached);
    // run_for returns early once nothing is left to run and gives the number of handlers it ran;
    // the low bound stands for a publisher that ended without rounds of connecting and waiting.
    EXPECT_LT(io2.run_for(2s), 50u);
}

// The end of a session reaches its publisher from another thread; the publisher stops on its own
// strand, whether it is sending or waiting to connect again, long before its time-outs. The end
// of the media session alone stops a sender that sleeps waiting for media.
TEST(DevicePublisher, AStopFromAnotherThreadEndsItAtOnceWhereverItIs) {
    struct Case {
        bool publishing;
        bool by_media_end;
    };
    for (const auto [publishing, by_media_end] : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(publishing ? "sending" : "waiting to connect again");
        SCOPED_TRACE(by_media_end ? "the media session ended" : "the publisher stopped");
        Session s("34020000001320000106_34020000001310000106");
        s.video_info("PS");
        s.parameter_sets();
        // Written by the server's handler. It stays false when the handler itself closes first, so
        // it is checked only for the sending cases.
        bool closed = false;
        FakeRtmpServer server([&](FakeRtmpPeer& peer) {
            if (!publishing) {
                // Closed before the publish: the publisher waits to connect again.
                peer.handshake();
                peer.close();
                return;
            }
            if (!peer.serve_until_publish()) return;
            // A minute is well under the 5 min stream time-out, so a connection that closes in
            // time was closed by the stop.
            closed = peer.wait_closed(std::chrono::minutes(1));
        });
        zeri::test::ts::LogCapture log;
        asio::io_context io;
        // Keeps the io_context from running out of work, after which later run calls would return
        // at once. It is reset before the join, or the three threads would not come back.
        auto work = asio::make_work_guard(io);
        // Time-outs far beyond what a busy machine takes to carry out a stop.
        auto push = push_to(server.port(), s.media, 5min);
        push.reconnect_interval = 5min;
        auto publisher = DevicePublisher::start(std::move(push), io.get_executor());
        // This thread alone runs the publisher up to its sleep: sending, it has sent the sequence
        // header and waits for media; refused, it waits to connect again. Each line is written on
        // the way to that sleep, and the rest of the way is run out before the stop: the stop finds
        // the publisher asleep however slow the machine is.
        const std::string asleep = publishing ? "success send first video rtmp chunk" : "connect again";
        for (const auto until = std::chrono::steady_clock::now() + 1min;
             log.text().find(asleep) == std::string::npos && std::chrono::steady_clock::now() < until;)
            io.run_one_for(10ms);
        ASSERT_NE(log.text().find(asleep), std::string::npos) << log.text();
        // Runs what is ready without waiting for timers, until nothing is ready any more.
        while (io.poll() > 0) {
        }

        // From this thread, carried out by others.
        if (by_media_end)
            s.media->end();
        else
            publisher->stop();
        // Three threads share the handlers, so the end may be carried out on any of them, and the
        // publisher's strand has to keep its steps in order.
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
        // eventually gives up after a minute: ended by then, the stop cut the 5 min sleep short.
        EXPECT_TRUE(zeri::test::eventually([&] { return publisher->ended(); }));
        work.reset();
        for (auto& t : threads) t.join();
        ASSERT_TRUE(server.wait_done());
        if (publishing) { EXPECT_TRUE(closed); }
    }
}

}  // namespace sender_test
