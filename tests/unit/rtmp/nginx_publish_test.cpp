// The whole publish against nginx with its RTMP module: our handshake, commands and metadata, then
// an ffmpeg-made H.264 and AAC stream (with B-frames) sent through our message builders; ffprobe
// reads back what nginx recorded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <sstream>

#include "rtmp/command_task.h"
#include "rtmp/file_client.h"
#include "rtmp/commands.h"
#include "support/mp4_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/process.h"

namespace nginx_publish_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zeri::rtmp;
using namespace std::chrono_literals;
using zeri::test::NginxRtmp;
namespace net = zeri::net;

struct Tag {
    std::uint8_t type;  // 8 audio, 9 video
    std::uint32_t timestamp;
    Buffer body;
};

// The audio and video tags of an FLV file: their bodies are RTMP message bodies as they stand.
std::vector<Tag> flv_tags(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<Tag> tags;
    std::size_t at = 9 + 4;
    while (at + 11 <= bytes.size()) {
        auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        const std::uint8_t type = u(0) & 0x1F;
        const std::size_t size = (u(1) << 16) | (u(2) << 8) | u(3);
        const std::uint32_t ts = (std::uint32_t{u(7)} << 24) | (u(4) << 16) | (u(5) << 8) | u(6);
        if (at + 11 + size > bytes.size()) break;
        if (type == 8 || type == 9)
            tags.push_back({type, ts, Buffer(bytes.begin() + static_cast<std::ptrdiff_t>(at + 11),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + 11 + size))});
        at += 11 + size + 4;
    }
    return tags;
}

// Two seconds of 160x120 H.264 with B-frames and AAC, made once per test process.
const fs::path& fixture() {
    static zeri::test::TempDir dir;
    static const fs::path file = [] {
        const fs::path out = dir.path() / "source.flv";
        const auto made = zeri::test::run_command(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2",
             "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-b:a", "64k", "-f", "flv", out.string()});
        EXPECT_EQ(made.status, 0) << made.err;
        return out;
    }();
    return file;
}

// Publishes the tags as the file publishers do: the command task on the connection, the media
// after START_PUSH, each message written whole under the connection's mutex.
struct Published {
    std::optional<std::string> start;  // what the media side received first
    int written = 0;
    bool write_failed = false;
};

asio::awaitable<void> send_media(net::TextReceiver rx, std::shared_ptr<SharedConnection> conn,
                                 const std::vector<Tag>& tags, Published& out) {
    out.start = co_await rx.receive();
    if (out.start != kStartPush) co_return;
    std::optional<std::uint32_t> last[2];
    for (const auto& tag : tags) {
        auto& prev = last[tag.type == 9 ? 1 : 0];
        Buffer message;
        if (tag.type == 9)
            message = prev ? make_chunk_for_follow_frame(kVideoMessages, tag.body, tag.timestamp - *prev)
                           : make_chunk_for_first_frame(kVideoMessages, tag.body, tag.timestamp);
        else
            message = prev ? make_chunk_for_follow_frame(kAudioMessages, tag.body, tag.timestamp - *prev)
                           : make_chunk_for_first_frame(kAudioMessages, tag.body, tag.timestamp);
        prev = tag.timestamp;
        const bool sent = co_await send_chunk_data(kMp4FileClient, std::move(message), *conn);
        if (!sent) {
            out.write_failed = true;
            co_return;
        }
        ++out.written;
    }
    // Done: the server reads the end of the stream and closes the recording.
    auto guard = co_await conn->mutex.lock();
    conn->stream.shutdown_send();
}

asio::awaitable<void> publish(const NginxRtmp& nginx, std::string stream, const std::vector<Tag>& tags,
                              Published& out) {
    auto conn = co_await open_connection("127.0.0.1", nginx.port(), 2000ms);
    if (!conn) {
        ADD_FAILURE() << "cannot connect to nginx: " << conn.error().text;
        co_return;
    }
    auto [tx, rx] = make_start_channel();
    std::vector<MetaItem> meta = {{"width", 160},        {"height", 120},          {"videocodecid", 7},
                                  {"framerate", 25.0},   {"audiocodecid", 10},     {"audiosamplerate", 44100},
                                  {"stereo", false},     {"encoder", "Orvane"}};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, send_media(std::move(rx), *conn, tags, out), asio::detached);
    co_await sigal_process(kMp4FileClient, std::move(meta), "127.0.0.1", nginx.app(), std::move(stream), *conn,
                           std::move(tx), nginx.port());
}

TEST(RtmpNginxPublish, NginxRecordsWhatWePublish) {
    ASSERT_TRUE(NginxRtmp::available()) << "nginx with the rtmp module is part of the test set";
    const auto tags = flv_tags(fixture());
    std::size_t video = 0, audio = 0, frames = 0;
    for (const auto& t : tags) {
        video += t.type == 9;
        audio += t.type == 8;
        frames += t.type == 9 && t.body.size() > 1 && t.body[1] == 1;  // AVC NAL units, not headers
    }
    ASSERT_EQ(frames, 50u);
    ASSERT_GT(video, frames);  // the sequence header besides the frames
    ASSERT_GT(audio, 80u);

    NginxRtmp nginx;
    Published out;
    asio::io_context io;
    asio::co_spawn(io, publish(nginx, "channel1", tags, out), asio::detached);
    io.run();
    ASSERT_EQ(out.start, std::string(kStartPush));
    EXPECT_FALSE(out.write_failed);
    EXPECT_EQ(out.written, static_cast<int>(tags.size()));
    ASSERT_TRUE(nginx.wait_disconnects(1)) << nginx.error_log();

    const auto log = nginx.error_log();
    // nginx shows the first 31 bytes of the flash version.
    EXPECT_NE(log.find("flashver='FMLE/3.0 (compatible; Lavf58.29'"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("tc_url='rtmp://127.0.0.1:{}/live'", nginx.port())), std::string::npos) << log;
    EXPECT_NE(log.find("publish: name='channel1' args='' type=live"), std::string::npos) << log;

    const fs::path recorded = nginx.recording("channel1");
    ASSERT_TRUE(fs::exists(recorded)) << log;
    // nginx keeps no onMetaData in its recordings; the fake server tests read ours byte by byte.
    const std::string streams =
        zeri::test::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,sample_rate",
                                 "-show_entries", "format=duration", "-of", "compact=p=0", recorded.string()})
            .out;
    EXPECT_NE(streams.find("codec_name=h264|width=160|height=120"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100"), std::string::npos) << streams;
    const auto duration_at = streams.find("duration=");
    ASSERT_NE(duration_at, std::string::npos) << streams;
    EXPECT_NEAR(std::stod(streams.substr(duration_at + 9)), 2.0, 0.15) << streams;

    // Every frame arrived, decoding times rise, and presentation times keep the B-frame order.
    const std::string packets =
        zeri::test::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=dts,pts",
                                 "-of", "csv=p=0", recorded.string()})
            .out;
    std::istringstream lines(packets);
    std::vector<std::pair<long, long>> dts_pts;
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        dts_pts.emplace_back(std::stol(line.substr(comma + 1)), std::stol(line.substr(0, comma)));
    }
    EXPECT_EQ(dts_pts.size(), frames) << "every video frame";
    bool reordered = false;
    for (std::size_t i = 1; i < dts_pts.size(); ++i) {
        EXPECT_GT(dts_pts[i].first, dts_pts[i - 1].first) << "decoding time repeats at packet " << i;
        reordered = reordered || dts_pts[i].second < dts_pts[i - 1].second;
    }
    EXPECT_TRUE(reordered) << "the fixture's B-frames show in the recording";
    EXPECT_EQ(zeri::test::ffprobe_errors(recorded), "") << "the recording decodes cleanly";
}

}  // namespace nginx_publish_test
