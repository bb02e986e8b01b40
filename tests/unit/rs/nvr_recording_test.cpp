// The recording tree: its name readers, the index over a time range and the retention pass, in a
// zone with daylight-saving changes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

#include "rs/nvr/recording.h"
#include "support/process.h"
#include "support/scoped_tz.h"
#include "support/ts_fixtures.h"

namespace nvr_recording_test {

namespace fs = std::filesystem;
namespace nvr = zeri::rs::nvr;
using zeri::test::local_ms;
using zeri::test::ScopedTz;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    zeri::test::ts::write_file(p, "x");
}

TEST(Recording, NameReaders) {
    ScopedTz tz("Europe/Berlin");
    using O = std::optional<std::int64_t>;
    const std::pair<const char*, O> publish[] = {
        {"20240615_101500_250", O(local_ms(2024, 6, 15, 10, 15, 0, 250))},
        {"20240615-101500.250", O(local_ms(2024, 6, 15, 10, 15, 0, 250))},
        {"20240229_000000_000", O(local_ms(2024, 2, 29))},
        {"20230229_000000_000", std::nullopt},   // no such day
        {"20240615_241500_000", std::nullopt},   // hour 24
        {"20240615_106000_000", std::nullopt},   // minute 60
        {"20240615_101500_25", std::nullopt},    // short
        {"20240615_101500_2500", std::nullopt},  // long
        {"2024061a_101500_250", std::nullopt},
        {"20240615_+01500_250", std::nullopt},
        {"20240615\xc3\xa9""101500_25", std::nullopt},  // a two-byte separator
        {"sync", std::nullopt},
    };
    for (const auto& [name, want] : publish) EXPECT_EQ(nvr::get_date_time_from_publish_time(name), want) << name;

    const std::pair<const char*, O> record_start[] = {
        {"20240615_1015", O(local_ms(2024, 6, 15, 10, 15))},
        {"20241027_0230", O(local_ms(2024, 10, 27, 2, 30))},  // an hour the clocks go through twice
        {"20240615_2400", std::nullopt},
        {"20240615_101", std::nullopt},
        {"20240615_10150", std::nullopt},
        {"20241315_1015", std::nullopt},
    };
    for (const auto& [name, want] : record_start)
        EXPECT_EQ(nvr::get_date_time_from_record_start_time(name), want) << name;
    // An hour the clocks skip still reads, without a fault.
    EXPECT_TRUE(nvr::get_date_time_from_record_start_time("20240331_0230"));

    using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    const std::pair<const char*, P> stamps[] = {
        {"101500_000_101510_000.ts", P({36900000, 36910000})},
        {"101500_250_101510_999.ts", P({36900250, 36910999})},
        {"101500_000_101510_000_cam1.ts", P({36900000, 36910000})},
        {"101500_000_101500_000.ts", P({36900000, 36900000})},  // zero length: duration 1
        {"101510_000_101500_000.ts", std::nullopt},             // ends before it starts
        {"1015_000_101510_000.ts", std::nullopt},
        {"101500_000_101510.ts", std::nullopt},
        {"101500_x00_101510_000.ts", std::nullopt},
        {"101500_000_101510_.ts", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, want] : stamps) EXPECT_EQ(nvr::get_start_and_end_time(name), want) << name;
}

TEST(Recording, IndexChoosesDirectoriesAndFiles) {
    ScopedTz tz("Europe/Berlin");
    zeri::test::TempDir tmp;
    const fs::path s = tmp.path() / "stream";
    const std::string p8 = "20240615_080000_000", p9 = "20240615_090000_000", p11 = "20240615_110000_000";
    touch(s / p8 / "20240615_0800" / "100000_000_100010_000.ts");  // not the latest before the start
    touch(s / p9 / "20240615_0859" / "100100_000_100110_000.ts");  // before the hour window
    touch(s / p9 / "20240615_0900" / "100000_000_100010_000.ts");
    touch(s / p9 / "20240615_1000" / "101500_000_101510_000.ts");
    touch(s / p9 / "20240615_1000" / "101500_000_101510_000.TS");
    touch(s / p9 / "20240615_1000" / "095950_000_100000_000.ts");  // ends at the start
    touch(s / p9 / "20240615_1000" / "103000_000_103010_000.ts");  // starts at the end
    touch(s / p9 / "20240615_1000" / "bad_name.ts");
    touch(s / p9 / "20240615_1005" / "101000_000_101010_000.ts");  // after the end's whole hour
    touch(s / p11 / "20240615_1100" / "101000_000_101010_000.ts");  // publish after the end
    touch(s / "20240615_103000_000" / "20240615_1000" / "102000_000_102010_000.ts");  // publish at the end
    touch(s / "sync" / "20240615_1000" / "101000_000_101010_000.ts");
    touch(s / "clip.mp4");
    const auto from = static_cast<std::int64_t>(local_ms(2024, 6, 15, 10, 0)),
               to = static_cast<std::int64_t>(local_ms(2024, 6, 15, 10, 30));
    const std::string base = s.string() + "/" + p9 + "/";
    const std::string at_end = s.string() + "/20240615_103000_000/20240615_1000/102000_000_102010_000.ts";
    EXPECT_EQ(nvr::get_file_list(s.string(), "ts", from, to),
              (std::vector<std::string>{base + "20240615_0900/100000_000_100010_000.ts",
                                        base + "20240615_1000/101500_000_101510_000.ts", at_end}));
    EXPECT_EQ(nvr::get_file_list(s.string(), "", from, to),
              (std::vector<std::string>{base + "20240615_0900/100000_000_100010_000.ts",
                                        base + "20240615_1000/101500_000_101510_000.TS",
                                        base + "20240615_1000/101500_000_101510_000.ts", at_end}));
    // A reversed range: only the latest publish before its start is visited, and only segments
    // that begin before its end and finish after its start qualify.
    EXPECT_EQ(nvr::get_file_list(s.string(), "ts", static_cast<std::int64_t>(local_ms(2024, 6, 15, 10, 15, 5)),
                                 static_cast<std::int64_t>(local_ms(2024, 6, 15, 10, 15, 4))),
              std::vector<std::string>{base + "20240615_1000/101500_000_101510_000.ts"});
    EXPECT_TRUE(nvr::get_file_list((tmp.path() / "missing").string(), "ts", from, to).empty());
}

TEST(Recording, IndexAcrossDaylightSavingChanges) {
    ScopedTz tz("Europe/Berlin");
    zeri::test::TempDir tmp;
    const fs::path s = tmp.path() / "stream";
    // Autumn: 02:00 to 03:00 comes twice. Spring: 02:00 to 03:00 never comes.
    touch(s / "20241027_013000_000" / "20241027_0230" / "023000_000_023010_000.ts");
    touch(s / "20240331_013000_000" / "20240331_0130" / "015950_000_020010_000.ts");
    touch(s / "20240331_013000_000" / "20240331_0300" / "030000_000_030010_000.ts");
    const struct {
        std::uint64_t from, to;
        std::size_t files;
    } cases[] = {
        {local_ms(2024, 10, 27, 1), local_ms(2024, 10, 27, 4), 1},
        {local_ms(2024, 3, 31, 1), local_ms(2024, 3, 31, 4), 2},
        // 02:00:10 does not exist: it is read as the instant ten seconds after the change.
        {local_ms(2024, 3, 31, 3), local_ms(2024, 3, 31, 3, 0, 5), 2},
        {local_ms(2024, 3, 31, 3, 0, 20), local_ms(2024, 3, 31, 3, 0, 25), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nvr::get_file_list(s.string(), "ts", static_cast<std::int64_t>(c.from), static_cast<std::int64_t>(c.to)).size(),
                  c.files)
            << c.from;
}

boost::json::object app_doc(const fs::path& root, boost::json::value max_days) {
    boost::json::object rec;
    rec["path"] = root.string();
    if (!max_days.is_null()) rec["max_days"] = max_days;
    boost::json::object doc;
    doc["record"] = rec;
    return doc;
}

TEST(Recording, RetentionKeepsTheNewestOldPublish) {
    ScopedTz tz("Europe/Berlin");
    zeri::test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path s = root / "live" / "cam";
    // Seven days before 5 April 12:00 crosses the spring change.
    const auto now = static_cast<std::int64_t>(local_ms(2024, 4, 5, 12));
    touch(s / "20240326_120000_000" / "20240326_1200" / "120000_000_120010_000.ts");  // 10 days
    touch(s / "20240327_120000_000" / "20240327_1200" / "120000_000_120010_000.ts");  // 9 days
    touch(s / "20240327_120000_000" / "20240329_1130" / "113000_000_113010_000.ts");  // ends after the cut-off
    touch(s / "20240404_120000_000" / "20240404_1200" / "120000_000_120010_000.ts");  // 1 day
    touch(s / "sync" / "20240301_1200" / "x.ts");
    touch(s / "old.mp4");
    // A link out of the root is never followed.
    const fs::path outside = tmp.path() / "outside" / "20240101_120000_000" / "20240101_1200" / "a.ts";
    touch(outside);
    fs::create_directory_symlink(tmp.path() / "outside", root / "live" / "linked");
    // Applications whose retention is not a non-negative integer are never pruned.
    const fs::path kept_root = tmp.path() / "kept";
    for (const char* app : {"fraction", "negative", "text", "absent"})
        touch(kept_root / app / "cam" / "20240101_120000_000" / "20240101_1200" / "a.ts");

    nvr::prune_recordings({{"live", app_doc(root, 7)},
                           {"fraction", app_doc(kept_root, 7.5)},
                           {"negative", app_doc(kept_root, -1)},
                           {"text", app_doc(kept_root, "7")},
                           {"absent", app_doc(kept_root, nullptr)}},
                          now);
    EXPECT_FALSE(fs::exists(s / "20240326_120000_000"));
    EXPECT_FALSE(fs::exists(s / "20240327_120000_000" / "20240327_1200"));
    EXPECT_TRUE(fs::exists(s / "20240327_120000_000" / "20240329_1130"));
    EXPECT_TRUE(fs::exists(s / "20240404_120000_000" / "20240404_1200"));
    EXPECT_TRUE(fs::exists(s / "sync" / "20240301_1200" / "x.ts"));
    EXPECT_TRUE(fs::exists(s / "old.mp4"));
    EXPECT_TRUE(fs::exists(outside));
    for (const char* app : {"fraction", "negative", "text", "absent"})
        EXPECT_TRUE(fs::exists(kept_root / app / "cam" / "20240101_120000_000" / "20240101_1200" / "a.ts")) << app;

    // A lone publish directory loses its old hours, then itself once it is found empty.
    const fs::path lone = root / "live" / "lone" / "20240101_120000_000";
    touch(lone / "20240101_1200" / "a.ts");
    nvr::prune_recordings({{"live", app_doc(root, 7)}}, now);
    EXPECT_TRUE(fs::exists(lone));
    EXPECT_FALSE(fs::exists(lone / "20240101_1200"));
    nvr::prune_recordings({{"live", app_doc(root, 7)}}, now);
    EXPECT_FALSE(fs::exists(lone));

    // A retention so long that the cut-off lies before 1970 removes nothing.
    nvr::prune_recordings({{"live", app_doc(root, std::uint64_t{1} << 62)}}, now);
    EXPECT_TRUE(fs::exists(s / "20240327_120000_000" / "20240329_1130"));
    // 0 days: everything but the newest publish, and its hours that ended before now.
    nvr::prune_recordings({{"live", app_doc(root, 0)}}, now);
    EXPECT_FALSE(fs::exists(s / "20240327_120000_000"));
    EXPECT_FALSE(fs::exists(s / "20240404_120000_000" / "20240404_1200"));
    EXPECT_TRUE(fs::exists(s / "20240404_120000_000"));
}

// A publish directory swapped with a link to a directory outside, again and again while the
// pass runs: whichever the pass meets, nothing outside the root is removed.
TEST(Recording, RetentionNeverFollowsALinkSwappedIn) {
    zeri::test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path publish = root / "live" / "cam" / "20240101_120000_000";
    const fs::path spare = tmp.path() / "spare";
    const fs::path outside = tmp.path() / "outside";
    const fs::path kept = outside / "20240101_1200" / "a.ts";
    touch(kept);
    touch(outside / "old.ts");
    const auto now = static_cast<std::int64_t>(local_ms(2024, 4, 5, 12));

    for (int round = 0; round < 300; ++round) {
        std::error_code ec;
        fs::remove_all(publish, ec);  // a link goes as a link
        fs::remove_all(spare, ec);
        touch(publish / "20240101_1200" / "a.ts");
        fs::create_directory_symlink(outside, spare);
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::atomic<bool> ended{false};
        std::thread swapper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (::renameat2(AT_FDCWD, publish.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) != 0) break;
                ++swaps;
            }
            ended = true;
        });
        // the pass starts once the swaps do
        while (swaps.load() < 2 && !ended.load()) std::this_thread::yield();
        nvr::prune_recordings({{"live", app_doc(root, 7)}}, now);
        stop = true;
        swapper.join();
        ASSERT_TRUE(fs::exists(kept)) << "round " << round;
        ASSERT_TRUE(fs::exists(outside / "old.ts")) << "round " << round;
    }
}

}  // namespace nvr_recording_test
