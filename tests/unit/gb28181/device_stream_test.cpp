// A device stream end to end on loopback: the invitation answer's SDP into the media session, RTP
// carrying a program stream into the receiver, the publisher loop republishing it to nginx with
// its RTMP module, and ffprobe reading what nginx recorded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sstream>
#include <thread>

#include "gb28181/media/receiver.h"
#include "gb28181/media/port_manager.h"
#include "media/sdp.h"
#include "media/session.h"
#include "rtmp/client.h"
#include "support/mp4_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/process.h"
#include "support/ps_feed.h"

namespace device_stream_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ps = zeri::test::ps;
namespace zm = zeri::media;
using namespace std::chrono_literals;
using namespace zeri::gb28181::media;

// An empty picture list is reported here, at its cause. It is an EXPECT because the fatal ASSERT
// forms return without a value and cannot be used in a function that returns one, so the caller
// still gets the stream.
const ps::Stream& fixture() {
    const auto& stream = ps::fixture_stream();
    EXPECT_FALSE(stream.video.empty()) << "ffmpeg made no fixture";
    return stream;
}

// Packet times of one stream of a recording, in milliseconds.
std::vector<long> packet_times(const fs::path& file, const char* stream) {
    const auto out = zeri::test::run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                              "packet=dts", "-of", "csv=p=0", file.string()})
                         .out;
    std::vector<long> times;
    std::istringstream lines(out);
    // ffprobe prints N/A for a packet without a dts, and std::stol would throw on it as it would
    // on an empty line.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "N/A") times.push_back(std::stol(line));
    return times;
}

TEST(DeviceStream, RepublishedToTheEngineAsH264AndAac) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    const auto packs = ps::make_packs(fixture());
    zeri::test::NginxRtmp nginx;

    const std::string device = "34020000001320000301", channel = "34020000001310000301";
    const std::string key = zm::session_key(device, channel);
    // What the invitation code does with the device's 200 OK.
    const auto lines = zm::get_sdp(
        "v=0\r\no=34020000001320000301 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000301\r\n");
    ASSERT_TRUE(lines);
    const auto meta = zm::parse_sdp(*lines);
    ASSERT_TRUE(meta && meta->video);
    // One session is shared: the receiver gets it through its options and the publisher through
    // push.media. The video info from the SDP is set before either starts.
    auto media = std::make_shared<zm::MediaSession>(key);
    media->set_video_info(*meta->video);

    const std::uint16_t port = zeri::test::free_udp_port();
    // A range of one port reserves exactly that port, the one the receiver is then told to use.
    ASSERT_EQ(allocate(port, port), port);
    // Read by the receiver's hook and on the publisher thread while this thread clears it, hence
    // atomic.
    std::atomic<bool> invited = true;
    // The SSRC is the y line's 0100000301 without its leading zero, the same number the RTP
    // packets below carry.
    ReceiverOptions options{.bind_host = "127.0.0.1", .ssrc = "100000301", .device_id = device, .channel_id = channel,
                            .call_id = "call-301", .stream_timeout_ms = 4000, .port = port, .audio = true,
                            .session = media};
    SessionHooks hooks{[&](const std::string& id) { return id == "call-301" && invited.load(); },
                       [](const std::string&, const std::string&, std::string_view) {}};
    auto receiver = launch(options, hooks);
    ASSERT_TRUE(receiver) << receiver.error();

    asio::io_context io;
    zeri::rtmp::DevicePush push;
    push.gb_session_id = "call-301";
    push.media = media;
    push.port = nginx.port();
    push.app = nginx.app();
    push.stream_name = key;
    // Shorter than the receiver's 4000 ms, so when the camera falls silent the publisher can end
    // first, while the invitation still stands.
    push.stream_timeout = 1000ms;
    push.audio = true;
    push.alive = [&] { return invited.load(); };
    asio::co_spawn(io, zeri::rtmp::start_push(std::move(push)), asio::detached);
    // run returns once the push coroutine has finished and no work is left, so joining this thread
    // later waits for the end of publishing.
    std::thread publisher([&] { io.run(); });

    // No packet goes out before nginx has the publisher, since every picture is counted at the
    // end.
    ASSERT_TRUE(nginx.wait_publishes(1)) << nginx.error_log();
    ps::UdpSender camera;
    // A last pack header hands the last picture on.
    std::uint16_t seq = ps::send_packs(camera, port, packs, 100000301, true);
    for (const auto& d : ps::rtp_packets(ps::pack_header(0), 100000301, seq, 0)) camera.send(port, d);

    // The camera stops: the senders time out and the publisher ends; then the invitation goes.
    publisher.join();
    invited = false;
    ASSERT_TRUE(nginx.wait_disconnects(1)) << nginx.error_log();

    const fs::path recorded = nginx.recording(key);
    ASSERT_TRUE(fs::exists(recorded)) << nginx.error_log();
    const std::string streams =
        zeri::test::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate",
                                 "-of", "compact=p=0", recorded.string()})
            .out;
    // ffprobe puts each stream on one line with only the fields it has, so the audio line goes
    // from the codec straight to the sample rate.
    EXPECT_NE(streams.find("codec_name=h264|width=160|height=120"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100"), std::string::npos) << streams;

    const auto video = packet_times(recorded, "v");
    const auto audio = packet_times(recorded, "a");
    EXPECT_EQ(video.size(), fixture().video.size()) << "every picture";
    EXPECT_GE(audio.size(), fixture().audio.size() - 2);
    for (const auto* times : {&video, &audio})
        for (std::size_t i = 1; i < times->size(); ++i) EXPECT_GT((*times)[i], (*times)[i - 1]) << i;
    // Calling front or back on an empty vector is undefined, so the test stops here.
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // 50 pictures have 49 gaps of 40 ms between them, 1960 ms from first to last.
    EXPECT_NEAR(video.back() - video.front(), 49 * 40, 1) << "the camera's own clock, not the arrival times";
    EXPECT_LE(std::abs(video.front() - audio.front()), 30) << "audio and video start together";
    EXPECT_EQ(zeri::test::ffprobe_errors(recorded), "") << "the recording decodes cleanly";

    // The receiver's own limit is 4 s, so 6 s leaves it room to end.
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (!(*receiver)->ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE((*receiver)->ended());
}

}  // namespace device_stream_test
