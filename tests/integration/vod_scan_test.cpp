// The storage scan of video-on-demand applications through the real binary: start-up starts it
// for an application whose storage directory is a text and whose scan interval a positive
// integer; it walks at once and then every interval, builds new and changed TS files and leaves
// unchanged ones alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/orvane_fixture.h"
#include "support/sip_peer.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vod_scan_test {

namespace fs = std::filesystem;
namespace fx = zeri::test::ts;
using namespace std::chrono_literals;
using zeri::test::eventually;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

std::string vod_doc(std::string_view storage_dir, std::string_view scan_interval) {
    return fmt::format(
        R"({{"app_type":"vod","source_type":"FILE","created":"20240102030405","storage_dir":{},)"
        R"("hls":{{"segment_duration":1000,"cross_domain":true,"cdn_origin":false,"version":3}},)"
        R"("security":{{"ip_white_list":"","ip_black_list":"","token_protect":false,"shared_key":"","callback_url":""}},)"
        R"("ts":{{"scan_interval":{}}}}})",
        storage_dir, scan_interval);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string started(std::string_view path) { return fmt::format("start to make segment list for the file {}\n", path); }
std::string ended(std::string_view path) { return fmt::format("end to make segment list for the file {}\n", path); }

TEST(VodScan, WalksAtOnceThenEveryIntervalBuildingNewAndChangedFilesOnly) {
    const std::string video = fx::read_file(fx::ffmpeg_ts(fx::Media::VideoAudio));
    OrvaneOptions opts;
    opts.files = {
        {"conf/scanned/application.json", vod_doc(R"("store")", "1")},
        {"conf/zero/application.json", vod_doc(R"("store_zero")", "0")},
        {"conf/quoted/application.json", vod_doc(R"("store_quoted")", R"("1")")},
        {"store/a.ts", video},
        {"store/sub/b.ts", video},
        {"store/audio.ts", fx::read_file(fx::ffmpeg_ts(fx::Media::AudioOnly))},
        {"store_zero/a.ts", video},
        {"store_quoted/a.ts", video},
    };
    Orvane o(opts);
    const auto log = [&] { return o.read("logs/zeri-access.log"); };

    ASSERT_TRUE(eventually([&] { return count(log(), ended("store/a.ts")) == 1 && count(log(), ended("store/sub/b.ts")) == 1; },
                           10s))
        << log();
    EXPECT_NE(log().find(" - INFO - zeri - end to make segment list for the file store/a.ts\n"), std::string::npos);
    // A file without video is opened again on every walk, and never finished.
    ASSERT_TRUE(eventually([&] { return count(log(), started("store/audio.ts")) >= 2; }, 10s)) << log();

    // Touched later, and one added: both built on a following walk.
    const fs::path a = o.dir() / "store/a.ts";
    fs::last_write_time(a, fs::last_write_time(a) + 2s);
    o.tmp().write("store/later.part", video);
    fs::rename(o.dir() / "store/later.part", o.dir() / "store/later.ts");
    ASSERT_TRUE(eventually([&] { return count(log(), ended("store/a.ts")) == 2 && count(log(), ended("store/later.ts")) == 1; },
                           10s))
        << log();

    const std::string text = log();
    EXPECT_EQ(count(text, started("store/a.ts")), 2u);
    EXPECT_EQ(count(text, started("store/sub/b.ts")), 1u);  // unchanged: only looked at
    EXPECT_EQ(count(text, ended("store/audio.ts")), 0u);
    // No scan without a positive integer interval.
    EXPECT_EQ(count(text, "store_zero/"), 0u);
    EXPECT_EQ(count(text, "store_quoted/"), 0u);
}

// A keep-alive of `device` from the raw peer, numbered `n`.
std::string keep_alive(const zeri::test::RawSipPeer& dev, const char* device, int n) {
    const std::string body = fmt::format(
        "<?xml version=\"1.0\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>{}</SN>\n<DeviceID>{}</DeviceID>\n"
        "<Status>OK</Status>\n</Notify>",
        n, device);
    return fmt::format("MESSAGE sip:{0}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{1};rport;branch=z9hG4bKka{2}\r\n"
                       "From: <sip:{3}@3402000000>;tag=ka\r\nTo: <sip:{0}@3402000000>\r\nCall-ID: ka-{2}\r\n"
                       "CSeq: {2} MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: {4}\r\n\r\n{5}",
                       zeri::test::kGbServer, dev.port(), n, device, body.size(), body);
}

// With one runtime thread, a walk that builds many files leaves the device signalling running:
// keep-alives sent while it walks are answered while it walks, each at once.
TEST(VodScan, AWalkLeavesTheRuntimeToTheDeviceSignalling) {
    // Small files, many of them: a walk that takes a second or more under the sanitizers, on
    // little disk.
    constexpr int kFiles = 15000;
    const std::string video = fx::spaced_video(fx::pts_steps(0, 90000, 2), 1, 4);
    const auto device_port = zeri::test::free_udp_port();
    const auto sip_port = zeri::test::free_udp_port();
    Orvane o({.files = {{"conf/gb28181.json", zeri::test::gateway_conf(sip_port, "30600_30699", true)},
                        {"device/gbdevice.txt",
                         "[" + zeri::test::device_record(zeri::test::kGbDevice, device_port, "online") + "]"},
                        {"conf/scanned/application.json", vod_doc(R"("store")", "1")},
                        {"store/a.ts", video}},
              .env = {{"ZERI_WORKER_THREADS", "1"}}});
    const auto log = [&] { return o.read("logs/zeri-access.log"); };
    const auto built = [&] { return count(log(), "end to make segment list for the file store/many/"); };
    ASSERT_TRUE(eventually([&] {
        return count(log(), ended("store/a.ts")) == 1 &&
               log().find("start GB28181 sip signal service success") != std::string::npos;
    }));

    // All of them at once, so that one walk builds them all.
    for (int i = 0; i < kFiles; ++i) o.tmp().write(fmt::format("staged/{:05}.ts", i), video);
    fs::rename(o.dir() / "staged", o.dir() / "store/many");
    ASSERT_TRUE(eventually([&] { return log().find("start to make segment list for the file store/many/") != std::string::npos; }));
    const auto walk_began = std::chrono::steady_clock::now();

    zeri::test::RawSipPeer dev(sip_port, device_port);
    std::vector<std::chrono::milliseconds> during;  // answers that came while the walk still went on
    for (int n = 1; built() < kFiles; ++n) {
        const auto asked = std::chrono::steady_clock::now();
        const auto answer = dev.ask(keep_alive(dev, zeri::test::kGbDevice, n));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        ASSERT_TRUE(answer) << "keep-alive " << n << " unanswered";
        EXPECT_EQ(answer->status, 200);
        if (built() < kFiles) during.push_back(took);
        std::this_thread::sleep_for(10ms);
    }
    const auto walk = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - walk_began);
    ASSERT_GE(during.size(), 3u) << "no keep-alive was answered while the walk went on";
    // Each at once: a runtime held by the walk would answer only after it, or after long parts of
    // it. Generous, and as slow as this machine walked in this run (the figure itself is measured
    // by bench/vod_walks.sh).
    EXPECT_LT(std::ranges::max(during), std::max(1000ms, walk / 10)) << "the walk took " << walk.count() << " ms";
}

}  // namespace vod_scan_test
