// The storage scan of video-on-demand applications through the real binary: start-up starts it
// for an application whose storage directory is a text and whose scan interval a positive
// integer; it walks at once and then every interval, builds new and changed TS files and leaves
// unchanged ones alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/orvane_fixture.h"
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

}  // namespace vod_scan_test
