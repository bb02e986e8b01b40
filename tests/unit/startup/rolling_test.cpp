/*
 * Drives the daily log run by calling rolling_run_once with a chosen local time on a temporary
 * working directory, then looks at what is left on disk. The fixture opens the logger on logs/
 * first, since the run copies and empties files that the logger goes on writing to, and a test
 * writes conf/server.json before its run because the retention is taken from there. A run first
 * makes the dated copies, then prunes old logs, tlv files and event day directories by the date in
 * their names, not by file times. The last tests call the date readers directly; their results
 * depend on the time zone in force.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

#include "logger/log.h"
#include "startup/rolling.h"
#include "support/scoped_tz.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rolling_test {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace zeri::logger;
using namespace zeri::startup;

// Local wall-clock time in the zone currently set.
system_clock::time_point local_time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // The conversion uses the zone in force at the moment of the call, so a ScopedTz must already
    // be in place. 2024-05-10 00:00 is a different instant under UTC and under Asia/Shanghai.
    return system_clock::time_point(std::chrono::milliseconds(zeri::test::local_ms(y, mo, d, h, mi, s)));
}

// A file that cannot be opened reads as an empty string, so a check that some text is present also
// proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A working directory with the logger writing into its logs/ and a fixed zone.
class RollingRun : public ::testing::Test {
protected:
    // The logger must be open before a run: the tests write through it, and the run reports its
    // own findings and failures to it.
    void SetUp() override { init_log("info", root() / "logs"); }
    // Runs before the members are destroyed, so the logger is shut down while its directory still
    // exists.
    void TearDown() override { shutdown_log(); }

    const fs::path& root() const { return dir_.path(); }
    fs::path at(const fs::path& rel) const { return root() / rel; }
    // fs::exists follows symbolic links, so for a link this answers for the target and not for the
    // link itself.
    bool exists(const fs::path& rel) const { return fs::exists(at(rel)); }
    // Tests pass nested paths such as event/live/cam1/20240502/publish.txt without making the
    // directories first, so they rely on the write creating the parents.
    void touch(const fs::path& rel, std::string_view content = "x") const { dir_.write(rel, content); }
    void mkdir(const fs::path& rel) const { fs::create_directories(at(rel)); }
    // The value goes into the JSON as raw text, without quotes, so a caller can pass numbers too
    // large for a signed 64-bit integer. The doubled braces are fmt's escape for literal ones: "7"
    // gives "log_file":{"keep_max_days":7}.
    void keep_max_days(std::string_view json_value) const {
        touch("conf/server.json", fmt::format(R"({{"log_level":"info","log_file":{{"keep_max_days":{}}}}})",
                                              json_value));
    }
    // Hands the run a made-up current time. With the default arguments it is midnight at the start
    // of the given day, so run_at(2024, 5, 10) closes 2024-05-09.
    void run_at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) const {
        rolling_run_once(local_time(y, mo, d, h, mi, s), root());
    }

    // Declared before dir_, so it is set first and undone last. Tests that need another zone put a
    // second ScopedTz on top of it for a shorter scope.
    zeri::test::ScopedTz tz_{"UTC"};
    zeri::test::TempDir dir_;
};

// No conf/server.json is written here, so there is no retention and the new copies survive the run
// to be checked.
TEST_F(RollingRun, DatedCopiesAreNamedAfterTheLocalDayJustEnded) {
    struct Case {
        int y, mo, d;
        const char* date;
    };
    // Each row gives the day whose midnight starts the run and the date expected on the copies,
    // which is the day before. The rows cross month, year and leap-day boundaries.
    const Case cases[] = {
        {2024, 3, 1, "2024-02-29"},  // leap year
        {2023, 3, 1, "2023-02-28"},
        {2025, 1, 1, "2024-12-31"},
        {2024, 5, 10, "2024-05-09"},
        {2024, 10, 2, "2024-10-01"},
        {2024, 11, 1, "2024-10-31"},
    };
    // Asia/Shanghai midnight is 16:00 UTC of the day before: a UTC date text would be a day off.
    for (const char* zone : {"UTC", "Asia/Shanghai", "America/New_York"}) {
        zeri::test::ScopedTz tz(zone);
        for (const auto& c : cases) {
            run_at(c.y, c.mo, c.d);
            EXPECT_TRUE(exists(fmt::format("logs/zeri-access.log.{}", c.date))) << zone << " " << c.date;
            EXPECT_TRUE(exists(fmt::format("logs/zeri-error.log.{}", c.date))) << zone << " " << c.date;
            // The same dates come round again for the next zone; a copy left behind would satisfy
            // that zone's check even if its run had made none.
            fs::remove(at(fmt::format("logs/zeri-access.log.{}", c.date)));
            fs::remove(at(fmt::format("logs/zeri-error.log.{}", c.date)));
        }
    }
}

TEST_F(RollingRun, CopiesHoldTheDayAndLiveFilesStartEmpty) {
    // A WARN line goes to both the access and the error file, so one write gives both copies
    // something to hold.
    zeri::logger::write(Level::WARN, "zeri::test", "before midnight");
    // A copy of the same date already exists. The run must replace it, neither appending to it nor
    // giving up because the name is taken.
    touch("logs/zeri-access.log.2024-05-09", "left by an earlier process");
    run_at(2024, 5, 10);

    auto access_copy = slurp(at("logs/zeri-access.log.2024-05-09"));
    EXPECT_NE(access_copy.find("before midnight"), std::string::npos);
    EXPECT_EQ(access_copy.find("left by an earlier process"), std::string::npos);
    EXPECT_NE(slurp(at("logs/zeri-error.log.2024-05-09")).find("before midnight"), std::string::npos);
    EXPECT_EQ(fs::file_size(at("logs/zeri-access.log")), 0u);
    EXPECT_EQ(fs::file_size(at("logs/zeri-error.log")), 0u);

    // The facility goes on writing at the start of the emptied file.
    zeri::logger::write(Level::WARN, "zeri::test", "after midnight");
    // If the logger kept its old write position after the file was emptied, the new line would
    // land beyond a gap of zero bytes. Starting with "20", the century of the timestamp, shows
    // that it writes from offset zero.
    auto live = slurp(at("logs/zeri-access.log"));
    EXPECT_TRUE(live.starts_with("20")) << live;
    EXPECT_NE(live.find("after midnight"), std::string::npos);
    EXPECT_EQ(live.find("before midnight"), std::string::npos);
}

TEST_F(RollingRun, FailedCopyWarnsAndKeepsTheLiveFile) {
    zeri::logger::write(Level::WARN, "zeri::test", "must not be lost");
    mkdir("logs/zeri-access.log.2024-05-09");  // a directory cannot be written as the copy
    run_at(2024, 5, 10);

    // The live file may be emptied only after its copy has succeeded; otherwise the day's lines
    // would exist nowhere. The warning is therefore found in the same file, after the line that
    // was kept.
    auto live = slurp(at("logs/zeri-access.log"));
    EXPECT_NE(live.find("must not be lost"), std::string::npos);
    EXPECT_NE(live.find(" - WARN - zeri::logger - copy file meet exception"), std::string::npos) << live;
    // The error file, rotated after the warning, carries it into its dated copy.
    auto error_copy = slurp(at("logs/zeri-error.log.2024-05-09"));
    EXPECT_NE(error_copy.find("must not be lost"), std::string::npos);
    EXPECT_NE(error_copy.find("copy file meet exception"), std::string::npos);
    EXPECT_EQ(fs::file_size(at("logs/zeri-error.log")), 0u);
}

// A log's age counts from the last millisecond of its day. At 2024-05-10 00:00 the copy for
// 2024-05-09 is 1 ms old, which is more than zero days, so it goes in the same run. The live logs
// have no date in their names and stay.
TEST_F(RollingRun, KeepZeroDeletesTheCopiesJustMade) {
    keep_max_days("0");
    run_at(2024, 5, 10);
    EXPECT_FALSE(exists("logs/zeri-access.log.2024-05-09"));
    EXPECT_FALSE(exists("logs/zeri-error.log.2024-05-09"));
    EXPECT_TRUE(exists("logs/zeri-access.log"));
    EXPECT_TRUE(exists("logs/zeri-error.log"));
}

TEST_F(RollingRun, KeepSevenKeepsTheSevenDaysBefore) {
    for (const char* zone : {"UTC", "Asia/Shanghai"}) {
        zeri::test::ScopedTz tz(zone);
        keep_max_days("7");
        for (int day = 1; day <= 9; ++day) {
            touch(fmt::format("logs/zeri-access.log.2024-05-{:02}", day));
            touch(fmt::format("logs/qor-service.log.2024-05-{:02}", day));
        }
        run_at(2024, 5, 10);
        for (int day = 1; day <= 9; ++day) {
            // At 10 May 00:00 the file for 2 May, which ended at 23:59:59.999, is 7 days and 1 ms
            // old and goes. The one for 3 May is 6 days and 1 ms old and stays.
            bool kept = day >= 3;
            EXPECT_EQ(exists(fmt::format("logs/zeri-access.log.2024-05-{:02}", day)), kept) << zone << day;
            EXPECT_EQ(exists(fmt::format("logs/qor-service.log.2024-05-{:02}", day)), kept) << zone << day;
        }
        EXPECT_TRUE(exists("logs/zeri-error.log.2024-05-09"));
    }
}

TEST_F(RollingRun, NoValidRetentionDeletesNothingButStillCopies) {
    // Only a non-negative JSON integer counts as a retention. Strings, fractions, 7.0, negatives
    // and null are refused, as are a missing key, a log_file or root of the wrong type, broken
    // JSON and an absent file. Refusal must mean "delete nothing" and must not fall back to zero,
    // which would delete everything dated in the past.
    const std::optional<std::string> server_json[] = {
        R"({"log_file":{"keep_max_days":"7"}})",
        R"({"log_file":{"keep_max_days":7.5}})",
        R"({"log_file":{"keep_max_days":7.0}})",
        R"({"log_file":{"keep_max_days":-1}})",
        R"({"log_file":{"keep_max_days":null}})",
        R"({"log_file":{}})",
        R"({"log_file":7})",
        R"({"log_level":"info"})",
        R"({"log_file":{"keep_max_days":0})",  // not JSON
        "[]",
        std::nullopt,  // no file at all
    };
    for (const auto& text : server_json) {
        // Clears the previous case's file, so that the nullopt case really runs without one.
        fs::remove(at("conf/server.json"));
        if (text) touch("conf/server.json", *text);
        // One old entry of each prunable kind: a log, a tlv file and an event day directory. With
        // a retention of a few days these would go.
        touch("logs/zeri-access.log.2000-01-01");
        touch("logs/tlv/qor_20000101_000000_000.tlv2");
        mkdir("event/live/cam/20000101");
        run_at(2024, 5, 10);
        const std::string label = text.value_or("<absent>");
        EXPECT_TRUE(exists("logs/zeri-access.log.2024-05-09")) << label;
        EXPECT_TRUE(exists("logs/zeri-access.log.2000-01-01")) << label;
        EXPECT_TRUE(exists("logs/tlv/qor_20000101_000000_000.tlv2")) << label;
        EXPECT_TRUE(exists("event/live/cam/20000101")) << label;
    }
}

// A day is 86400000 ms, so 106751991168 days make 9223372036915200000 ms, just above the signed
// 64-bit maximum of 9223372036854775807; one day fewer would still fit. A limit that wrapped to
// zero or below would make every past date too old.
TEST_F(RollingRun, HugeRetentionSaturatesInsteadOfWrapping) {
    // 2^63 days in milliseconds wraps to exactly 0 in 64 bits; the others wrap to small values.
    for (const char* days : {"9223372036854775808", "18446744073709551615", "9223372036854775807", "106751991168"}) {
        keep_max_days(days);
        // Entries more than 54 years old at the time of the run: they survive only if the limit
        // stays huge.
        touch("logs/zeri-access.log.1970-01-02");
        touch("logs/tlv/qor_19700102_000000_000.tlv2");
        mkdir("event/live/cam/19700102");
        run_at(2024, 5, 10);
        EXPECT_TRUE(exists("logs/zeri-access.log.2024-05-09")) << days;
        EXPECT_TRUE(exists("logs/zeri-access.log.1970-01-02")) << days;
        EXPECT_TRUE(exists("logs/tlv/qor_19700102_000000_000.tlv2")) << days;
        EXPECT_TRUE(exists("event/live/cam/19700102")) << days;
    }
}

TEST_F(RollingRun, LogNameShapes) {
    keep_max_days("7");
    // The flag says whether the file survives. 2024-05-01 is 8 days and 1 ms old at the run,
    // beyond the limit of 7, so rows with that date marked true are spared because of the shape of
    // their name and not their age.
    const std::pair<const char*, bool> files[] = {
        {"zeri-access.log.2024-05-01.gz", false},  // compressed copy, pruned by its date
        {"zeri-error.log.2024-05-01", false},
        {"qor-service.log.2024-05-01", false},
        {"zeri-access.log.zeri-access.log.2024-05-01", false},  // the beginning repeated
        {"zeri-access.log.2024_05_01", false},  // separators are not looked at
        {"old-zeri-access.log.2024-05-01", true},
        {"zeri-access.log.2024-0a-01", true},
        {"zeri-access.log.2023-02-29", true},  // no such day
        {"zeri-access.log.2024-05-1", true},   // too short
        {"zeri-access.log.2099-01-01", true},  // future
        {"qor-service.log", true},             // the engine's live log
        {"qor-service.log2024-05-01", true},
        {"gb28181-down-signal.log.2024-05-01", true},
        {"zeri-access.log.2024-05-01\xff", true},  // not UTF-8
        {"tlv2.2024-05-01", true},
    };
    for (const auto& [name, kept] : files) touch(fs::path("logs") / name);
    // The name alone would qualify for deletion; being a directory is what saves it.
    mkdir("logs/zeri-access.log.2024-04-01");  // not a regular file
    // The target is the engine's live log, created by the loop above. The later check uses
    // is_symlink because exists would look through the link at the target.
    fs::create_symlink(at("logs/qor-service.log"), at("logs/zeri-error.log.2024-04-01"));
    // The target name, the second argument, decides the file: these two go to the down and up
    // signalling logs, which the run must leave as they are.
    zeri::logger::write(Level::INFO, "zeri::gb28181::down::sip", "down signalling");
    zeri::logger::write(Level::INFO, "zeri::gb28181::up::sip", "up signalling");

    run_at(2024, 5, 10);

    for (const auto& [name, kept] : files) EXPECT_EQ(exists(fs::path("logs") / name), kept) << name;
    EXPECT_TRUE(exists("logs/zeri-access.log.2024-04-01"));
    // A link to a regular file counts as one; the link goes, its target stays.
    EXPECT_FALSE(fs::is_symlink(at("logs/zeri-error.log.2024-04-01")));
    EXPECT_TRUE(exists("logs/qor-service.log"));
    // Signalling files are neither copied nor emptied.
    EXPECT_NE(slurp(at("logs/gb28181-down-signal.log")).find("down signalling"), std::string::npos);
    EXPECT_NE(slurp(at("logs/gb28181-up-signal.log")).find("up signalling"), std::string::npos);
    EXPECT_FALSE(exists("logs/gb28181-down-signal.log.2024-05-09"));
    EXPECT_FALSE(exists("logs/gb28181-up-signal.log.2024-05-09"));
}

// Unlike logs and event directories, a tlv name gives an exact moment, so age counts from that
// moment and not from the end of its day. The comparison is strict: a file exactly as old as the
// limit stays.
TEST_F(RollingRun, TlvFilesGoOnceOlderThanTheLimitToTheMillisecond) {
    keep_max_days("1");
    const char* noon = "logs/tlv/qor_20240501_120000_000.tlv2";
    const char* exact = "logs/tlv/qor_20240501_000000_000.tlv2";        // exactly 24 h at 2 May 00:00
    const char* just_over = "logs/tlv/qor_20240430_235959_999.tlv2";    // 24 h and 1 ms
    // A repeated beginning is stripped as a whole, leaving 20240430_000000_000, which is 48 hours
    // old at the first run.
    const char* repeated = "logs/tlv/qor_qor_20240430_000000_000.tlv2.tlv2";
    // A name whose date cannot be read is kept however old it may be, and the beginning and ending
    // must match exactly, including case.
    const char* letters = "logs/tlv/qor_2024043a_000000_000.tlv2";
    const char* other_end = "logs/tlv/qor_20240430_000000_000.tlv";
    const char* other_begin = "logs/tlv/QOR_20240430_000000_000.tlv2";
    for (const char* f : {noon, exact, just_over, repeated, letters, other_end, other_begin}) touch(f);
    mkdir("logs/tlv/qor_20240430_000000_000.tlv2.d");

    run_at(2024, 5, 2);
    EXPECT_TRUE(exists(noon));
    EXPECT_TRUE(exists(exact));
    EXPECT_FALSE(exists(just_over));
    EXPECT_FALSE(exists(repeated));

    // One day later the noon file is 36 hours old and the midnight file 48, so both pass the
    // one-day limit. The names that did not match are still there.
    run_at(2024, 5, 3);
    EXPECT_FALSE(exists(noon));
    EXPECT_FALSE(exists(exact));
    for (const char* f : {letters, other_end, other_begin}) EXPECT_TRUE(exists(f)) << f;
    EXPECT_TRUE(exists("logs/tlv/qor_20240430_000000_000.tlv2.d"));
}

// The layout is event/app/stream/yyyymmdd, and only directories at the third level are candidates.
// Age counts from the end of the day, as for logs: at 10 May 00:00, 20240502 is 7 days and 1 ms
// old and goes, while 20240503 stays.
TEST_F(RollingRun, EventDayDirectories) {
    keep_max_days("7");
    touch("event/live/cam1/20240502/publish.txt");
    // The day directory is not flat, so removing it has to be recursive.
    touch("event/live/cam1/20240502/nested/deeper.txt");
    touch("event/live/cam1/20240503/publish.txt");
    touch("event/live/cam1/2024050a/publish.txt");
    touch("event/live/cam1/2024/publish.txt");
    touch("event/live/cam1/20240510/publish.txt");  // today
    touch("event/live/cam1/20250101/publish.txt");  // future
    touch("event/live/cam1/20240101");              // a file, not a day directory
    touch("event/live/cam2/20240101/stop.txt");
    touch("event/vod/cam1/20240401/stop.txt");
    touch("event/stray.txt");
    touch("event/live/stray.txt");
    mkdir("event/empty_app");

    run_at(2024, 5, 10);

    // Only the day directory goes. Its stream directory stays even when that leaves it empty, as
    // the event/live/cam2 entry in the list below checks.
    EXPECT_FALSE(exists("event/live/cam1/20240502"));
    EXPECT_FALSE(exists("event/live/cam2/20240101"));
    EXPECT_FALSE(exists("event/vod/cam1/20240401"));
    for (const char* kept : {"event/live/cam1/20240503/publish.txt", "event/live/cam1/2024050a/publish.txt",
                             "event/live/cam1/2024/publish.txt", "event/live/cam1/20240510/publish.txt",
                             "event/live/cam1/20250101/publish.txt", "event/live/cam1/20240101",
                             "event/stray.txt", "event/live/stray.txt", "event/empty_app", "event/live/cam2",
                             "event/vod/cam1"})
        EXPECT_TRUE(exists(kept)) << kept;

    // These lines are in the live file although the run emptied it, which shows that the event
    // directories are walked after the logs have been rotated.
    auto log = slurp(at("logs/zeri-access.log"));
    for (const char* line : {"INFO - zeri::logger - rolling_log_file, find app name in event directory : live\n",
                             "INFO - zeri::logger - rolling_log_file, find app name in event directory : empty_app\n",
                             "INFO - zeri::logger - rolling_log_file, find stream name in event directory : live/cam2\n",
                             "INFO - zeri::logger - rolling_log_file, find stream name in event directory : vod/cam1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // Plain files lying among the app or stream directories must not be reported as names.
    EXPECT_EQ(log.find("stray"), std::string::npos) << log;
}

// Read-only directories only stop a process that is not root.
TEST_F(RollingRun, FailedRemovalsAreWarnedWithTheirPaths) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    keep_max_days("1");
    touch("logs/tlv/qor_20240101_000000_000.tlv2");
    touch("event/live/cam/20240101/locked/publish.txt");
    touch("logs/zeri-access.log.2024-01-01");
    // Deleting an entry needs write permission on the directory that holds it. Read and execute
    // are left, so the run can still list the entries and try to remove them. This has to come
    // after the files are created.
    fs::permissions(at("logs/tlv"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(at("logs"), fs::perms::owner_read | fs::perms::owner_exec);
    // The lock sits one level below the day directory, so the recursive removal fails part way
    // down.
    fs::permissions(at("event/live/cam/20240101/locked"), fs::perms::owner_read | fs::perms::owner_exec);

    run_at(2024, 5, 10);

    // Write permission is given back before the checks, so the temporary tree can be deleted
    // whatever their outcome.
    fs::permissions(at("logs"), fs::perms::owner_all);
    fs::permissions(at("logs/tlv"), fs::perms::owner_all);
    fs::permissions(at("event/live/cam/20240101/locked"), fs::perms::owner_all);
    auto log = slurp(at("logs/zeri-access.log"));
    // The warnings give paths relative to the working directory, without the temporary root in
    // front.
    EXPECT_NE(log.find("WARN - zeri::logger - delete history log file fail : logs/zeri-access.log.2024-01-01\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARN - zeri::logger - delete history tlv file fail : logs/tlv/qor_20240101_000000_000.tlv2\n"),
              std::string::npos)
        << log;
    // The warning names the day directory as a whole, not the locked directory inside it that
    // caused the failure.
    EXPECT_NE(log.find("WARN - zeri::logger - delete history event directory fail : event/live/cam/20240101\n"),
              std::string::npos)
        << log;
}

// ---- date readers -----------------------------------------------------------------------

struct ReaderCase {
    const char* text;
    // nullopt means that the text holds no valid date, which the pruning takes as a reason to keep
    // the entry.
    std::optional<std::int64_t> ms;  // in UTC
};

// Takes the part of the name after the beginning and returns the last millisecond of that day:
// 1970-01-01 gives 86399999, one less than a full day. The first ten characters matter; the two
// separators may be anything and a tail such as .gz is ignored. Signs and leading spaces are
// refused, though many number parsers accept them. 2000 is a leap year and 2100 is not.
TEST(RollingDateReaders, LogFileName) {
    zeri::test::ScopedTz tz("UTC");
    const ReaderCase cases[] = {
        {"2024-02-29", 1709251199999},  // 23:59:59.999 UTC
        {"2024x02y29.gz", 1709251199999},
        {"2000-02-29", 951868799999},
        {"1970-01-01", 86399999},
        {"2023-02-29", std::nullopt},
        {"2100-02-29", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-02-2", std::nullopt},
        {"", std::nullopt},
        {"2024-0a-01", std::nullopt},
        {"+024-01-01", std::nullopt},
        {" 2024-01-01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(get_date_time_from_log_file_name(c.text), c.ms) << c.text;
}

// Also returns the end of the day, but needs eight digits in a row, so "2024-02-" fails despite
// having eight characters. What follows them is ignored.
TEST(RollingDateReaders, Yyyymmdd) {
    zeri::test::ScopedTz tz("UTC");
    const ReaderCase cases[] = {
        {"20240229", 1709251199999},
        {"20240229_extra", 1709251199999},
        {"20231231", 1704067199999},
        {"20230229", std::nullopt},
        {"20240631", std::nullopt},
        {"2024022", std::nullopt},
        {"2024022a", std::nullopt},
        {"2024-02-", std::nullopt},
        {"2024", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(get_date_time_from_yyyymmdd(c.text), c.ms) << c.text;
}

// Returns the moment itself. The text needs 19 characters: 8 for the date, 6 for the time and 3
// for the milliseconds, with a separator of any kind between them. Hour 24, minute 60 and second
// 60 are refused and not carried over into the next unit.
TEST(RollingDateReaders, TlvFileName) {
    zeri::test::ScopedTz tz("UTC");
    const ReaderCase cases[] = {
        {"20240501_120000_000", 1714564800000},
        {"20240501_120000_123", 1714564800123},
        {"20240501-235959.999tail", 1714607999999},
        {"20240229_000000_000", 1709164800000},
        {"20240501_120000_00", std::nullopt},
        {"20240501_240000_000", std::nullopt},
        {"20240501_126000_000", std::nullopt},
        {"20240501_120060_000", std::nullopt},
        {"20240431_120000_000", std::nullopt},
        {"20230229_120000_000", std::nullopt},
        {"2024050a_120000_000", std::nullopt},
        {"20240501_12000a_000", std::nullopt},
        {"20240501_120000_0a0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(get_date_time_from_tlv_file_name(c.text), c.ms) << c.text;
}

// The readers take the digits as local time. Shanghai reaches the same wall-clock time 8 hours
// before UTC, so each result is 28800000 ms smaller than in the UTC tables above.
TEST(RollingDateReaders, LocalZoneApplies) {
    zeri::test::ScopedTz tz("Asia/Shanghai");  // UTC+8, no daylight saving
    EXPECT_EQ(get_date_time_from_log_file_name("2024-02-29"), 1709251199999 - 8 * 3600000);
    EXPECT_EQ(get_date_time_from_yyyymmdd("20240229"), 1709251199999 - 8 * 3600000);
    EXPECT_EQ(get_date_time_from_tlv_file_name("20240501_120000_000"), 1714564800000 - 8 * 3600000);
}

}  // namespace rolling_test
