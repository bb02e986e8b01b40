/*
 * Runs the snapshot pruning pass over picture folders in a temporary directory, with the clock
 * held at kNow. A test registers applications in APP_CONF_LIST, places pictures with put(), calls
 * run() and then looks at which names are left and what the copy snapshot.jpg or snapshot.png
 * holds. The pictures are all written moments before the pass, so their age can only come from the
 * time in their names. The registry and the log are shared by the process; the fixture opens the
 * log before each test, then clears the registry and closes the log after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/registry.h"
#include "logger/log.h"
#include "engine/snapshot.h"
#include "support/scoped_tz.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace snapshot_test {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-05-10 12:00:00.500 UTC; the fraction must not count.
const system_clock::time_point kNow = system_clock::from_time_t(1715342400) + std::chrono::milliseconds(500);

// "snapshot_" + "YYYYMMDD_HHMMSS" + "_" + ms + "." + ext
std::string snap(std::string_view time, std::string_view ext = "jpg", std::string_view ms = "000") {
    // With a three-letter extension and the default milliseconds the name is 32 bytes long: 9 + 15
    // + 1 + 3 + 1 + 3. Other values for `ms` or `ext` must keep that length to stay in the
    // accepted shape.
    return fmt::format("snapshot_{}_{}.{}", time, ms, ext);
}

class SnapshotPrune : public ::testing::Test {
protected:
    void SetUp() override { zeri::logger::init_log("info", dir_.path() / "logs"); }
    void TearDown() override {
        // Applications left in the registry would be pruned again by the next test's pass, with a
        // path that is no longer there.
        zeri::common::APP_CONF_LIST().clear();
        zeri::logger::shutdown_log();
    }

    std::string snap_root() const { return (dir_.path() / "snap").string(); }

    // Registers `app` with the given snapshot section members (JSON text without braces).
    void add_app(const std::string& app, std::string_view members, bool with_path = true) const {
        // The path goes through serialize() to be quoted and escaped as JSON, and is followed by a
        // comma only when members come after it. Without `with_path` the members stand alone and
        // may bring a path of their own.
        std::string section = with_path ? fmt::format(R"({{"path":{}{}{}}})", boost::json::serialize(
                                                                                  boost::json::value(snap_root())),
                                                      members.empty() ? "" : ",", members)
                                        : fmt::format("{{{}}}", members);
        auto doc = boost::json::parse(fmt::format(R"({{"name":"{}","snapshot":{}}})", app, section)).as_object();
        zeri::common::APP_CONF_LIST().insert(app, std::move(doc));
    }
    // The limit is passed as JSON text, so a test can give numbers beyond the signed 64-bit range
    // exactly as a configuration would hold them.
    void add_timestamp_app(const std::string& app, std::string_view minutes) const {
        add_app(app, fmt::format(R"("strategy":"Timestamp","max_storage_minute_time":{})", minutes));
    }

    std::string stream_dir(std::string_view app, std::string_view stream) const {
        return fmt::format("{}/{}/{}", snap_root(), app, stream);
    }
    // Each picture holds its own name, so a copy shows which one it came from.
    void put(std::string_view app, std::string_view stream, const std::string& name) const {
        dir_.write(fs::path("snap") / app / stream / name, name);
    }
    bool has(std::string_view app, std::string_view stream, const std::string& name) const {
        return fs::exists(fs::path(stream_dir(app, stream)) / name);
    }
    std::string read(std::string_view app, std::string_view stream, const std::string& name) const {
        return dir_.read(fs::path("snap") / app / stream / name);
    }
    // The warnings are looked for in the access log.
    std::string log() const { return dir_.read("logs/zeri-access.log"); }

    static void run() {
        // The pass asks this function for the time, so ages are the same on each run of the tests.
        zeri::engine::snapshot_run_once([] { return kNow; });
    }

    // The times in the names carry no zone; under UTC they can be set directly against kNow, which
    // is 12:00:00.
    zeri::test::ScopedTz tz_{"UTC"};
    zeri::test::TempDir dir_;
};

TEST_F(SnapshotPrune, SingleSnapshotIsKeptAndCopiedAtEveryRun) {
    // With a limit of 0 a picture from 2020 is far too old, so only its being the newest can save
    // it.
    add_timestamp_app("live", "0");
    const auto only = snap("20200101_000000");
    put("live", "cam", only);

    run();
    EXPECT_TRUE(has("live", "cam", only));
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), only);

    // A copy from an earlier run must be overwritten even though the newest picture is still the
    // same one.
    dir_.write("snap/live/cam/snapshot.jpg", "stale");
    run();
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), only);
}

TEST_F(SnapshotPrune, AgeComparedInWholeSecondsAgainstTheLimit) {
    add_timestamp_app("live", "5");
    // The limit is 5 × 60 = 300 seconds and only a greater age is deleted. 11:54:59.999 counts as
    // 11:54:59, an age of 301, and goes; 11:55:00 has an age of exactly 300 and stays.
    const std::pair<std::string, bool> files[] = {
        {snap("20240510_115459", "jpg", "999"), false},  // 5 min 1 s
        {snap("20240509_120000"), false},
        {snap("20240510_115500"), true},   // exactly 5 min (now's .5 s is dropped)
        {snap("20240510_115500", "jpg", "999"), true},
        {snap("20240510_120000", "jpg", "900"), true},  // newest
    };
    for (const auto& [name, kept] : files) put("live", "cam", name);
    run();
    for (const auto& [name, kept] : files) EXPECT_EQ(has("live", "cam", name), kept) << name;
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), snap("20240510_120000", "jpg", "900"));
}

TEST_F(SnapshotPrune, ZeroLimitKeepsNewestCurrentSecondAndFuture) {
    add_timestamp_app("live", "0");
    // An age must be greater than 0 to be deleted: 11:59:59.999 counts as one second old and goes,
    // while 12:00:00.100 has age 0. The two later pictures lie ahead of the clock; an unsigned
    // difference would wrap to a huge age and wrongly delete 12:00:01.
    const std::pair<std::string, bool> files[] = {
        {snap("20240510_120002"), true},             // newest, in the future
        {snap("20240510_120001"), true},             // future: no age
        {snap("20240510_120000", "jpg", "100"), true},  // this second: age 0
        {snap("20240510_115959", "jpg", "999"), false},
        {snap("20200101_000000"), false},
    };
    for (const auto& [name, kept] : files) put("live", "cam", name);
    run();
    for (const auto& [name, kept] : files) EXPECT_EQ(has("live", "cam", name), kept) << name;
}

TEST_F(SnapshotPrune, NewestStaysHoweverOld) {
    add_timestamp_app("live", "0");
    // The newest is written second of three, so neither the first nor the last file written can
    // pass for it.
    put("live", "cam", snap("20200101_000000"));
    put("live", "cam", snap("20200102_000000"));
    put("live", "cam", snap("20191231_235959"));
    run();
    EXPECT_TRUE(has("live", "cam", snap("20200102_000000")));
    EXPECT_FALSE(has("live", "cam", snap("20200101_000000")));
    EXPECT_FALSE(has("live", "cam", snap("20191231_235959")));
}

TEST_F(SnapshotPrune, OnlyTimestampAppsWithAValidLimitAreTouched) {
    // Each entry breaks one condition: the strategy must be exactly "Timestamp", capital included,
    // and the limit a whole number that is not negative. The path is valid in each, so nothing
    // else can be the reason for the skip.
    const std::pair<const char*, std::string> skipped[] = {
        {"replace", R"("strategy":"Replace","max_storage_minute_time":0)"},
        {"lower", R"("strategy":"timestamp","max_storage_minute_time":0)"},
        {"nostrategy", R"("max_storage_minute_time":0)"},
        {"numstrategy", R"("strategy":1,"max_storage_minute_time":0)"},
        {"textlimit", R"("strategy":"Timestamp","max_storage_minute_time":"5")"},
        {"fraclimit", R"("strategy":"Timestamp","max_storage_minute_time":5.5)"},
        {"neglimit", R"("strategy":"Timestamp","max_storage_minute_time":-1)"},
        {"nolimit", R"("strategy":"Timestamp")"},
    };
    for (const auto& [app, members] : skipped) add_app(app, members);
    // No path: the application is skipped, there is no default folder.
    add_app("nopath", R"("strategy":"Timestamp","max_storage_minute_time":0)", false);
    // The path comes from the members here, as a number, which must count as no path.
    add_app("numpath", R"("path":5,"strategy":"Timestamp","max_storage_minute_time":0)", false);
    zeri::common::APP_CONF_LIST().insert("nosection", boost::json::object{{"name", "nosection"}});
    // `enable` is not looked at.
    add_app("disabled", R"("enable":false,"strategy":"Timestamp","max_storage_minute_time":0)");

    std::vector<std::string> apps = {"nopath", "numpath", "nosection", "disabled"};
    for (const auto& [app, members] : skipped) apps.emplace_back(app);
    for (const auto& app : apps) {
        // Two old pictures with a limit of 0: a pass that did touch the folder would delete the
        // first and leave a copy of the second.
        put(app, "cam", snap("20200101_000000"));
        put(app, "cam", snap("20200102_000000"));
    }

    run();

    for (const auto& app : apps) {
        // The one application that is pruned shows that the pass did run, so the untouched folders
        // are not untouched by accident.
        bool pruned = app == "disabled";
        EXPECT_EQ(has(app, "cam", snap("20200101_000000")), !pruned) << app;
        EXPECT_EQ(has(app, "cam", "snapshot.jpg"), pruned) << app;
        EXPECT_TRUE(has(app, "cam", snap("20200102_000000"))) << app;
    }
}

TEST_F(SnapshotPrune, HugeLimitKeepsEverything) {
    // 2^63 × 60 wraps to exactly 0 in 64 bits without saturation.
    add_timestamp_app("live", "18446744073709551615");
    add_timestamp_app("live2", "9223372036854775808");
    for (const char* app : {"live", "live2"}) {
        // The second picture is the newest, so this one has no protection but the limit. If the
        // limit wrapped to 0, a picture from the year 2000 would be deleted.
        put(app, "cam", snap("20000101_000000"));
        put(app, "cam", snap("20240510_120000"));
    }
    run();
    for (const char* app : {"live", "live2"}) EXPECT_TRUE(has(app, "cam", snap("20000101_000000"))) << app;
}

TEST_F(SnapshotPrune, NamesOutsideTheShapeAreNeitherDeletedNorNewest) {
    add_timestamp_app("live", "0");
    const auto accepted = snap("20200101_000000");
    // Each of these sorts after `accepted`: taken as a snapshot, it would become the newest and
    // `accepted` would be deleted.
    const std::string ignored[] = {
        "snapshot_20990101_000000_000.JPG",
        "snapshot_20990101_000000_000.Png",
        "snapshot_20990101_000000_00.jpg",    // 31 bytes
        "snapshot_20990101_000000_0000.jpg",  // 33 bytes
        "snapshot_21000101_000000_000.jpg",   // year past 2099
        "snapshot_20990101_000000_000.gif",
        "snapshot_20990101_000000_000.jpg.tmp",
        "snapshot.png",
    };
    put("live", "cam", accepted);
    for (const auto& name : ignored) put("live", "cam", name);
    put("live", "cam", "snapshot_19990101_000000_000.jpg");  // sorts before; would be deleted
    // A directory with a well-formed name and the latest date of all: only files may be taken as
    // pictures, or it would become the newest.
    fs::create_directories(fs::path(stream_dir("live", "cam")) / snap("20991231_000000"));

    run();

    EXPECT_TRUE(has("live", "cam", accepted));
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), accepted);
    for (const auto& name : ignored) EXPECT_TRUE(has("live", "cam", name)) << name;
    // The newest is a jpg, so the copy goes to snapshot.jpg and this file keeps its own content.
    EXPECT_EQ(read("live", "cam", "snapshot.png"), "snapshot.png");
    EXPECT_TRUE(has("live", "cam", "snapshot_19990101_000000_000.jpg"));
    EXPECT_TRUE(fs::is_directory(fs::path(stream_dir("live", "cam")) / snap("20991231_000000")));
}

TEST_F(SnapshotPrune, NewestIsCopiedUnderItsOwnExtension) {
    // The limit is 3600 seconds and the 11:00:00 picture is exactly that old, so it stays.
    add_timestamp_app("live", "60");
    put("live", "cam", snap("20240510_110000", "jpg"));
    put("live", "cam", snap("20240510_115000", "png"));
    dir_.write("snap/live/cam/snapshot.jpg", "from an earlier run");
    run();
    EXPECT_EQ(read("live", "cam", "snapshot.png"), snap("20240510_115000", "png"));
    // The copy of the other extension is neither refreshed nor removed, so two copies can stand
    // side by side.
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), "from an earlier run");
    EXPECT_TRUE(has("live", "cam", snap("20240510_110000", "jpg")));
}

TEST_F(SnapshotPrune, UnreadableTimeStaysButCanBeNewest) {
    add_timestamp_app("live", "0");
    // These three names fit the shape but are no real times: month 13 with day 99, 30 February,
    // and hour 24. Without a time there is no age, so they are never too old; the newest is chosen
    // by name, which such a file can still win.
    const auto bad_newest = snap("20991399_000000");
    const auto bad_old = snap("20200230_000000");
    const auto bad_hour = snap("20200101_240000");
    const auto good_old = snap("20200101_000000");
    for (const auto& n : {bad_newest, bad_old, bad_hour, good_old}) put("live", "cam", n);
    run();
    EXPECT_TRUE(has("live", "cam", bad_newest));
    EXPECT_TRUE(has("live", "cam", bad_old));
    EXPECT_TRUE(has("live", "cam", bad_hour));
    // Shows that the limit of 0 was applied in this folder, so the other names stayed because of
    // their times.
    EXPECT_FALSE(has("live", "cam", good_old));
    EXPECT_EQ(read("live", "cam", "snapshot.jpg"), bad_newest);
}

TEST_F(SnapshotPrune, OnlyStreamFoldersOneLevelDownArePruned) {
    add_timestamp_app("live", "0");
    add_timestamp_app("other", "0");
    const auto old = snap("20200101_000000");
    const auto newer = snap("20200102_000000");
    // Each stream folder has a newest picture of its own, so one must be left in each, not one for
    // the whole application.
    for (const char* stream : {"cam1", "cam2"}) {
        put("live", stream, old);
        put("live", stream, newer);
    }
    put("other", "cam1", old);
    put("other", "cam1", newer);
    put("live", "cam1/sub", old);         // deeper level
    put("live", "cam1/sub", newer);
    put("live", "cam\xff", old);          // not UTF-8
    put("live", "cam\xff", newer);
    // Lies beside the stream folders instead of inside one, so the pass must leave it alone
    // although its name is valid.
    dir_.write(fs::path("snap/live") / old, "in the application folder itself");

    run();

    const std::pair<const char*, const char*> pruned[] = {{"live", "cam1"}, {"live", "cam2"}, {"other", "cam1"}};
    for (const auto& [app, stream] : pruned) {
        EXPECT_FALSE(has(app, stream, old)) << app << "/" << stream;
        EXPECT_EQ(read(app, stream, "snapshot.jpg"), newer) << app << "/" << stream;
    }
    EXPECT_TRUE(has("live", "cam1/sub", old));
    EXPECT_FALSE(has("live", "cam1/sub", "snapshot.jpg"));
    EXPECT_TRUE(has("live", "cam\xff", old));
    EXPECT_TRUE(fs::exists(fs::path(snap_root()) / "live" / old));
}

TEST_F(SnapshotPrune, FailedCopyIsWarned) {
    add_timestamp_app("live", "0");
    put("live", "cam", snap("20240510_115000"));
    // A directory takes the name of the copy, so the file cannot be written there.
    fs::create_directories(fs::path(stream_dir("live", "cam")) / "snapshot.jpg");
    run();
    // The warning names the picture that was to be copied, not the target.
    auto expected = fmt::format(" - WARN - zeri - copy latest snapshot file fail : {}/{}\n", stream_dir("live", "cam"),
                                snap("20240510_115000"));
    EXPECT_NE(log().find(expected), std::string::npos) << log();
}

TEST_F(SnapshotPrune, FailedRemovalIsWarned) {
    // Root may delete files whatever the permission bits say, so the removal would succeed and no
    // warning would come.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    add_timestamp_app("live", "0");
    put("live", "cam", snap("20200101_000000"));
    put("live", "cam", snap("20200102_000000"));
    // Creating a file needs write permission on the folder, but overwriting one that exists does
    // not. With the copy already in place, only the removal is affected.
    dir_.write("snap/live/cam/snapshot.jpg", "");
    // Without write permission on the folder its entries cannot be removed, though they can still
    // be listed and read.
    fs::permissions(stream_dir("live", "cam"), fs::perms::owner_read | fs::perms::owner_exec);
    run();
    // Given back before the checks, so that the temporary directory can be cleared away whatever
    // their result.
    fs::permissions(stream_dir("live", "cam"), fs::perms::owner_all);
    EXPECT_TRUE(has("live", "cam", snap("20200101_000000")));
    auto expected = fmt::format(" - WARN - zeri - delete history snapshot file fail : {}/{}\n",
                                stream_dir("live", "cam"), snap("20200101_000000"));
    EXPECT_NE(log().find(expected), std::string::npos) << log();
}

}  // namespace snapshot_test
