// Media sessions of the gateway that end and begin in quick succession: a channel invited again
// right after its release, and many invite / refused publish / release rounds against a device
// whose program stream is partly malformed. A device of the test's own (a registry loaded from
// file), nginx-rtmp as the engine's ingest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <random>
#include <regex>

#include "support/mp4_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/ps_feed.h"
#include "support/sip_peer.h"

// Named, not anonymous: the test files are compiled in batches.
namespace gb28181_session_test {

using zeri::test::Orvane;
namespace fs = std::filesystem;
namespace ps = zeri::test::ps;

constexpr const char* kDevice = zeri::test::kGbDevice;
constexpr const char* kChannel = zeri::test::kGbChannel;

std::string msg(long code, std::string_view text) { return fmt::format(R"({{"code":{},"message":"{}"}})", code, text); }
const std::string kInvited = msg(200, "send invite request success!");
const std::string kReleased = msg(200, "shutdown invite session success!");

// How long a request of the gateway may take to reach the device: generous, for a busy machine.
constexpr std::chrono::seconds kSignalWait{30};

std::string stream_key() { return fmt::format("{}_{}", kDevice, kChannel); }

std::size_t entries(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// A gateway publishing to `nginx`, with one online device that is a socket of the test.
struct Rig {
    struct Session {
        std::uint16_t media_port = 0;
        std::uint32_t ssrc = 0;
    };

    const zeri::test::NginxRtmp& nginx;
    std::uint16_t sip_port = zeri::test::free_udp_port();
    zeri::test::RawSipPeer device{sip_port};
    Orvane orvane;

    Rig(const zeri::test::NginxRtmp& n, int reconnect_interval_ms,
        std::vector<std::pair<std::string, std::string>> env = {})
        : nginx(n), orvane({.files = {{"conf/gb28181.json", conf(reconnect_interval_ms)},
                                      {"device/gbdevice.txt", "[" + zeri::test::device_record(kDevice, device.port(), "online") + "]"}},
                            .env = std::move(env)}) {
        EXPECT_TRUE(zeri::test::eventually([&] {
            return log("logs/gb28181-down-signal.log").find("start GB28181 sip signal service success") != std::string::npos ||
                   log("logs/zeri-access.log").find("start GB28181 sip signal service success") != std::string::npos;
        }));
        // Start-up ends after the gateway's, with the thread of the engine's event receiver: the
        // threads are counted once it runs, that is once it has read an empty datagram (which
        // it skips) off its socket.
        ps::UdpSender().send(orvane.udp_port(), {});
        EXPECT_TRUE(zeri::test::eventually([&] { return zeri::test::udp_queued(orvane.udp_port()) == 0u; }))
            << "the event receiver does not read";
    }

    std::string conf(int reconnect_interval_ms) const {
        const auto rtmp = fmt::format(
            R"(, "audio": true, "rtmp": {{"host": "127.0.0.1", "port": {}, "connect_timeout": 2000, "reconnect_interval": {}}})",
            nginx.port(), reconnect_interval_ms);
        auto text = zeri::test::gateway_conf(sip_port, "30600_30699", true, rtmp);
        text.replace(text.find("\"app_name\": \"gb\""), 16, "\"app_name\": \"" + nginx.app() + "\"");
        return text;
    }

    std::string log(const char* rel) const { return orvane.exists(rel) ? orvane.read(rel) : std::string(); }

    // Invites the channel through the REST server and answers as the device does; the ACK is in.
    std::optional<Session> invite() {
        const auto reply = orvane.rs("PUT", fmt::format("/v1/gb28181/{}/{}/invite", kDevice, kChannel));
        EXPECT_EQ(reply.body, kInvited);
        if (reply.body != kInvited) return std::nullopt;
        auto request = device.next_request(kSignalWait);
        while (request && request->method != "INVITE") request = device.next_request(kSignalWait);
        EXPECT_TRUE(request) << "no INVITE";
        if (!request) return std::nullopt;
        std::smatch m;
        Session s;
        if (std::regex_search(request->body, m, std::regex("m=video ([0-9]+)"))) s.media_port = static_cast<std::uint16_t>(std::stoi(m[1]));
        if (std::regex_search(request->body, m, std::regex("y=([0-9]{10})"))) s.ssrc = static_cast<std::uint32_t>(std::stoul(m[1]));
        device.send(zeri::test::ok_to_invite(*request, kChannel, device.port()));
        auto ack = device.next_request(kSignalWait);
        while (ack && ack->method != "ACK") ack = device.next_request(kSignalWait);
        EXPECT_TRUE(ack) << "no ACK";
        if (!ack) return std::nullopt;
        return s;
    }

    // Releases the channel through the REST server.
    bool bye() {
        const auto reply = orvane.rs("PUT", fmt::format("/v1/gb28181/devices/{}/{}/bye", kDevice, kChannel));
        EXPECT_EQ(reply.body, kReleased);
        return reply.body == kReleased;
    }

    std::size_t threads() { return entries(fs::path("/proc") / std::to_string(orvane.process().pid()) / "task"); }
    std::size_t descriptors() { return entries(fs::path("/proc") / std::to_string(orvane.process().pid()) / "fd"); }
    // The thread and descriptor counts once they are back at these (or the time to wait is up).
    std::pair<std::size_t, std::size_t> settle_to(std::size_t want_threads, std::size_t want_descriptors) {
        std::pair<std::size_t, std::size_t> now;
        zeri::test::eventually([&] {
            now = {threads(), descriptors()};
            return now == std::pair{want_threads, want_descriptors};
        });
        return now;
    }
    // Waits (a while at most) until a released session is gone: the thread count below
    // `in_session` (its receiver's thread has ended) and no request's connection left open; false
    // when the time to wait is up first.
    bool released(std::size_t in_session) {
        return zeri::test::eventually([&] {
            return threads() < in_session && !zeri::test::tcp_connection_open(orvane.rest_port());
        });
    }
    // Resident memory in kB.
    std::size_t rss_kb() {
        std::ifstream in(fs::path("/proc") / std::to_string(orvane.process().pid()) / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
        return 0;
    }
};

// The publisher of a released session used to keep the stream name until its stream time-out, so
// nginx refused the next session's publish and its pictures never arrived.
TEST(Gb28181Sessions, ChannelInvitedAgainRightAfterByeReachesTheEngine) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    const auto& stream = ps::fixture_stream();
    ASSERT_FALSE(stream.video.empty());
    const auto packs = ps::make_packs(stream);
    zeri::test::NginxRtmp nginx;
    Rig rig(nginx, 500);
    ps::UdpSender media;

    // A first session with a little media, released while its publisher is on nginx.
    auto first = rig.invite();
    ASSERT_TRUE(first);
    ASSERT_TRUE(nginx.wait_publishes(1, std::chrono::seconds(5))) << nginx.error_log();
    ps::send_packs(media, first->media_port, std::vector<ps::Pack>(packs.begin(), packs.begin() + 10), first->ssrc, true);
    ASSERT_TRUE(rig.bye());

    // At once the next one, whose device streams right after the ACK: 2 s, two key frames.
    auto second = rig.invite();
    ASSERT_TRUE(second);
    ps::send_packs(media, second->media_port, packs, second->ssrc, true);
    ASSERT_TRUE(rig.bye());
    ASSERT_TRUE(nginx.wait_disconnects(2, std::chrono::seconds(15))) << nginx.error_log();

    // nginx records each publish of the name afresh: the file holds the second session. A publish
    // that came late would begin at its last key frame, half-way through.
    const auto pts = zeri::test::video_packet_pts(nginx.recording(stream_key()));
    EXPECT_GE(pts.size(), 45u) << "of " << stream.video.size() << " pictures\n" << nginx.error_log()
                               << rig.log("logs/zeri-access.log");
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
}

// The video stream's decoded frames, as ffmpeg's framemd5 hashes them, in order.
std::vector<std::string> video_frames(const fs::path& file) {
    const auto index = zeri::test::run_command(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=index", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(index.status, 0) << index.err;
    if (index.status != 0 || index.out.empty()) return {};
    auto streams = zeri::test::frame_hashes(file);
    std::vector<std::string> hashes;
    for (const auto& frame : streams[std::stoi(index.out)]) hashes.push_back(frame.md5);
    return hashes;
}

// A camera's feed over a network that reorders: 4 s of 1080p at 4 Mb/s (key frames of some 250
// to 350 packets), one packet in twenty trading places with the next. Taken in arrival order, a
// packet was glued in after its successor and every picture came out different; put back in
// sequence order, the recording is the camera's picture frame for frame. The network also swaps
// the first two packets (the first was dropped as late, and the first key frame with it) and
// repeats the first two of each key frame 160 packets later (taken as the camera starting its
// numbering anew, they went out a second time).
TEST(Gb28181Sessions, PacketsOutOfOrderAreRecordedAsTheCameraSentThem) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    zeri::test::TempDir files;
    ASSERT_TRUE(ps::make_fixture_files(files.path(), 4.0, {.width = 1920, .height = 1080, .key_interval = 50, .kbps = 4000}));
    const auto stream =
        ps::load_stream(files.path() / "stream.h264", files.path() / "stream.aac", 25, 44100, 1920, 1080);
    ASSERT_EQ(stream.video.size(), 100u);
    const auto source = video_frames(files.path() / "stream.h264");
    ASSERT_EQ(source.size(), 100u);

    // Made before the publish: from then on the publisher waits for media only as long as the
    // stream time-out, and making them takes a good part of that on a loaded sanitized build.
    const auto packs = ps::make_packs(stream);

    zeri::test::NginxRtmp nginx;
    Rig rig(nginx, 500);
    auto session = rig.invite();
    ASSERT_TRUE(session);
    ASSERT_TRUE(nginx.wait_publishes(1, std::chrono::seconds(10))) << nginx.error_log();
    ps::UdpSender media;
    std::uint16_t next = ps::send_packs(media, session->media_port, packs, session->ssrc, true,
                                        {.swapped = 0.05, .first_swapped = true, .copies_late = 160});
    // A last pack header hands the last picture on; then the stream times out and the publisher leaves.
    for (const auto& d : ps::rtp_packets(ps::pack_header(0), session->ssrc, next, 0)) media.send(session->media_port, d);
    ASSERT_TRUE(nginx.wait_disconnects(1, std::chrono::seconds(20))) << nginx.error_log();

    const auto recorded = video_frames(nginx.recording(stream_key()));
    std::size_t same = 0;
    for (std::size_t i = 0; i < std::min(recorded.size(), source.size()); ++i) same += recorded[i] == source[i];
    EXPECT_EQ(recorded.size(), source.size());
    EXPECT_EQ(same, source.size()) << "frames equal to the camera's\n" << rig.log("logs/zeri-access.log");
}

// A copy of the packs in which every third one carries a video PES whose optional header lacks
// its marker bits: "error optional pes header,marker is not 0b10".
std::vector<ps::Pack> hostile(std::vector<ps::Pack> packs) {
    for (std::size_t i = 0; i < packs.size(); i += 3) {
        auto& b = packs[i].bytes;
        for (std::size_t at = 0; at + 7 < b.size(); ++at)
            if (b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1 && b[at + 3] == 0xE0) {
                b[at + 6] = 0x00;
                break;
            }
    }
    return packs;
}

// Invited, its publish refused by nginx (another publisher holds the name), released and invited
// again, 200 times, a few times a second, while the device sends 0 to 20 packs of a partly
// malformed stream each time. The publishers' connects, replies and pauses ran on several threads
// at once, and a released session's connection was used while it was being torn down.
TEST(Gb28181Sessions, SurvivesInviteRefusedPublishByeChurnUnderAHostileFeed) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    const auto& stream = ps::fixture_stream();
    ASSERT_FALSE(stream.video.empty());
    const auto packs = hostile(ps::make_packs(stream));
    zeri::test::NginxRtmp nginx({.record = false});
    // The squatter: every publish of the gateway's stream name is refused while it runs.
    zeri::test::BackgroundCommand squatter({"ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                            "testsrc=size=64x48:rate=5", "-c:v", "flv1", "-f", "flv",
                                            nginx.url(stream_key())});
    ASSERT_TRUE(squatter.started());
    ASSERT_TRUE(nginx.wait_publishes(1, std::chrono::seconds(10))) << nginx.error_log() << squatter.err();
    Rig rig(nginx, 20);
    ps::UdpSender media;
    std::mt19937 random(31);

    // The release comes at any point of the publisher's round: connecting, exchanging commands,
    // refused, waiting to connect again.
    const auto cycle = [&](const std::function<void()>& before_bye) {
        auto session = rig.invite();
        if (!session) return false;
        const std::size_t n = random() % 21;
        const std::size_t from = random() % (packs.size() - 20);
        ps::send_packs(media, session->media_port,
                       std::vector<ps::Pack>(packs.begin() + static_cast<std::ptrdiff_t>(from),
                                             packs.begin() + static_cast<std::ptrdiff_t>(from + n)),
                       session->ssrc, false);
        before_bye();
        return rig.bye();
    };
    const auto a_while = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120)); };
    // One round first, refused for certain: the runtime makes its resolver thread on the first
    // connect.
    std::size_t in_session = 0;
    ASSERT_TRUE(cycle([&] {
        EXPECT_TRUE(zeri::test::eventually([&] { return rig.log("logs/zeri-access.log").find("refused the publish") != std::string::npos; }))
            << rig.log("logs/zeri-access.log");
        in_session = rig.threads();
    }));
    // The release answers once the receiver has stopped; its thread ends just after.
    ASSERT_TRUE(rig.released(in_session)) << rig.threads() << " threads, " << in_session << " in the session";
    const std::size_t threads = rig.threads(), descriptors = rig.descriptors();

    int done = 0;
    for (; done < 200; ++done) {
        const bool ok = cycle(a_while);
        if (!ok || !rig.orvane.process().running()) break;
    }
    const auto report = rig.orvane.process().sanitizer_report();
    EXPECT_FALSE(report) << "after " << done << " rounds:\n" << report.value_or("");
    ASSERT_EQ(done, 200) << (report ? "" : rig.log("logs/zeri-error.log"));
    EXPECT_EQ(rig.orvane.rs("GET", "/v1/gb28181/devices").status, 200);
    // Most rounds got as far as the refusal; the others were released on the way.
    const auto access = rig.log("logs/zeri-access.log");
    std::size_t refused = 0;
    for (auto at = access.find("refused the publish"); at != std::string::npos; at = access.find("refused the publish", at + 1))
        ++refused;
    EXPECT_GE(refused, 50u);

    // Every session's receiver thread and connection is gone again.
    const auto [threads_after, descriptors_after] = rig.settle_to(threads, descriptors);
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(descriptors_after, descriptors);
    std::cout << "refused publishes " << refused << ", threads " << threads << " -> " << threads_after
              << ", descriptors " << descriptors << " -> " << descriptors_after << "\n";
}

// 200 sessions of the channel, one after another: invited, answered, published, fed with 2 s of
// media, released. After a warm-up the gateway's threads and descriptors come back to where they
// were, and its memory levels off: what one ended session kept (its queued pictures are some
// 100 kB) would add up over a hundred sessions.
TEST(Gb28181Sessions, TwoHundredSessionsLeaveNothingBehind) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    const auto& stream = ps::fixture_stream();
    ASSERT_FALSE(stream.video.empty());
    const auto packs = ps::make_packs(stream);
    zeri::test::NginxRtmp nginx({.record = false});
    // Freed memory held back by the address sanitizer would read as growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Rig rig(nginx, 500,
            {{"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                  ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=10"}});
    ps::UdpSender media;

    std::size_t publishes = 0, in_session = 0;
    const auto cycle = [&] {
        auto session = rig.invite();
        if (!session) return false;
        EXPECT_TRUE(nginx.wait_publishes(++publishes, std::chrono::seconds(10))) << nginx.error_log();
        ps::send_packs(media, session->media_port, packs, session->ssrc, false);
        in_session = rig.threads();
        return rig.bye();
    };
    const auto settled = [&] {
        EXPECT_TRUE(nginx.wait_disconnects(publishes, std::chrono::seconds(15))) << nginx.error_log();
        EXPECT_TRUE(rig.released(in_session)) << rig.threads() << " threads, " << in_session << " in the session";
        return rig.rss_kb();
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle()) << "warm-up round " << i;
    const std::size_t rss = settled();
    const std::size_t threads = rig.threads(), descriptors = rig.descriptors();

    int done = 0;
    std::size_t rss_half = 0;
    for (; done < 200; ++done) {
        if (!cycle() || !rig.orvane.process().running()) break;
        if (done == 99) rss_half = settled();
    }
    const auto report = rig.orvane.process().sanitizer_report();
    EXPECT_FALSE(report) << "after " << done << " rounds:\n" << report.value_or("");
    ASSERT_EQ(done, 200) << (report ? "" : rig.log("logs/zeri-error.log"));
    const std::size_t rss_after = settled();

    const auto [threads_after, descriptors_after] = rig.settle_to(threads, descriptors);
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(descriptors_after, descriptors);
    // The sanitizer's allocator settles over the first hundred (its shadow of new heap addresses
    // stays resident); the second hundred keeps nothing. ThreadSanitizer's own records of the
    // threads and locks gone by still grow some 8 MiB a hundred: a leak shows in the other builds.
#ifdef __SANITIZE_THREAD__
    constexpr std::size_t kSecondHundredKb = 16 * 1024;
#else
    constexpr std::size_t kSecondHundredKb = 8 * 1024;
#endif
    EXPECT_LE(rss_after, rss_half + kSecondHundredKb) << "resident kB " << rss << " -> " << rss_half << " -> " << rss_after;
    std::cout << "sessions 200, threads " << threads << " -> " << threads_after << ", descriptors " << descriptors
              << " -> " << descriptors_after << ", resident kB " << rss << " -> " << rss_half << " (100) -> " << rss_after
              << " (200)\n";
}

}  // namespace gb28181_session_test
