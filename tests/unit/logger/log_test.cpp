/*
 * Tests the process-wide logger through the files it really writes, along with its time stamp and
 * the derivation of a target from a source path. Most tests call init_log on a fresh directory,
 * write records by the functions or the ZLOG macros, and read the files back as text. Since
 * init_log appends to what is there and the logger keeps its state between calls, tests that loop
 * over cases either tell their records apart by content or remove the directory first. Tests that
 * depend on the time zone pin it with ScopedTz while they format and compare.
 */
#include "logger/log.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "unit/logger/log_fixture.h"

// The ZLOG_INFO and ZLOG_WARN lines in these tests are expected under this target, so changing it
// breaks the text they compare with.
ZLOG_TARGET("zeri::cs::app::add")

// Named, not anonymous: the test files are compiled in batches.
namespace log_test {

namespace fs = std::filesystem;
using zeri::logger::Level;
using namespace std::chrono;
using namespace std::chrono_literals;
using zeri::logger::testing::lines_of;
using zeri::logger::testing::read_file;
using zeri::test::ScopedTz;

// The order matters: files_containing sets bit i for entry i, and the flags below name those bits.
constexpr const char* kFileNames[] = {"zeri-access.log", "zeri-error.log", "gb28181-down-signal.log",
                                      "gb28181-up-signal.log"};
enum : unsigned { kAccess = 1, kError = 2, kDown = 4, kUp = 8 };

// {d} without the offset, which each test pins itself.
const std::string kDatePattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?)";

class LogTest : public zeri::logger::testing::LogDirTest {
protected:
    // Returns a set of the flags above, so that one comparison shows both a record missing from a
    // file and one that landed in a file too many. A file that cannot be opened reads as empty and
    // leaves its bit clear.
    unsigned files_containing(const std::string& needle) const {
        unsigned mask = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (file(kFileNames[i]).find(needle) != std::string::npos) mask |= 1u << i;
        return mask;
    }
};

// A file's own target, as the build hands __FILE__ in (relative to the tree, absolute, or from a
// build directory), a file named after its folder, and a path with no src/ at all.
TEST(LogFileTarget, FromThePathBelowSrc) {
    using zeri::logger::detail::file_target;
    // Being static_asserts, these also require that file_target can run at compile time; a wrong
    // result stops the build instead of failing a test.
    static_assert(file_target("src/gb28181/up/udp_server.cpp").view() == "zeri::gb28181::up::udp_server");
    // Where the path holds src twice, the last one counts.
    static_assert(file_target("/home/a/src/orvane/src/hls/media.cpp").view() == "zeri::hls::media");
    static_assert(file_target("../../src/rs/nvr/ts2mp4.cpp").view() == "zeri::rs::nvr::ts2mp4");
    static_assert(file_target("src/gb28181/config/config.cpp").view() == "zeri::gb28181::config");
    // Only a file named after its own folder is folded into it; two folders of the same name in a
    // row both stay.
    static_assert(file_target("src/config/config/x.cpp").view() == "zeri::config::config::x");
    static_assert(file_target("src/main.cpp").view() == "zeri::main");
    // The folder must be called exactly src. A name that merely ends in it is no match, and the
    // target falls back to the bare root.
    static_assert(file_target("resrc/x.cpp").view() == "zeri");
    static_assert(file_target("tests/unit/x.cpp").view() == "zeri");
    SUCCEED();
}

TEST_F(LogTest, LevelTextSetsRootThresholdCaseInsensitively) {
    struct Case {
        const char* text;
        Level threshold;
    };
    // Only warn, info and debug are recognised, in either case. Other text, even the level names
    // "error" and "trace", gives INFO instead of a failure.
    const Case cases[] = {{"WARN", Level::WARN},    {"warn", Level::WARN},   {"Debug", Level::DEBUG},
                          {"info", Level::INFO},    {"error", Level::INFO},  {"trace", Level::INFO},
                          {"verbose", Level::INFO}, {"", Level::INFO},       {"warning", Level::INFO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        zeri::logger::init_log(c.text, logs());
        // The values 1 to 5 run from the most to the least severe, which is why a level is enabled
        // when it is less than or equal to the threshold.
        for (int l = 1; l <= 5; ++l) {
            auto level = static_cast<Level>(l);
            EXPECT_EQ(zeri::logger::enabled(level, "zeri::cs::app::add"), level <= c.threshold)
                << zeri::logger::level_name(level);
        }
    }
}

TEST_F(LogTest, RecordsAreRoutedByTargetTree) {
    struct Case {
        const char* log_level;
        Level level;
        const char* target;
        unsigned files;
    };
    // The down and up trees have files of their own with a fixed threshold of INFO: "warn" does
    // not silence them and "debug" does not open them further. Their warnings do not reach the
    // error file either. A tree matches by whole segments, so downx and up_link belong to the
    // root, where the access file takes what passes the configured level and the error file gets
    // WARN and ERROR as well.
    const Case cases[] = {
        {"warn", Level::INFO, "zeri::gb28181::down::udp_server", kDown},
        {"warn", Level::INFO, "zeri::cs::app::add", 0},
        {"info", Level::ERROR, "zeri::gb28181::up::udp_server", kUp},
        {"warn", Level::WARN, "zeri::gb28181::config", kAccess | kError},
        {"debug", Level::DEBUG, "zeri::cs::app::add", kAccess},
        {"debug", Level::DEBUG, "zeri::gb28181::down::timed_task::update_catalog", 0},
        {"debug", Level::DEBUG, "zeri::gb28181::up", 0},
        {"debug", Level::TRACE, "zeri::cs::app::add", 0},
        {"info", Level::INFO, "zeri::gb28181::down", kDown},
        {"info", Level::WARN, "zeri::gb28181::up::timed_task::keep_alive", kUp},
        {"info", Level::WARN, "zeri::gb28181::downx", kAccess | kError},
        {"info", Level::INFO, "zeri::gb28181::up_link", kAccess},
        {"info", Level::INFO, "zeri::gb28181", kAccess},
        {"warn", Level::ERROR, "zeri", kAccess | kError},
        {"info", Level::INFO, "zeri::media", kAccess},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The files keep growing over the cases, so each message must be unique. The semicolon
        // ends the number: without it, a search for record-1 would also find record-10.
        std::string message = "record-" + std::to_string(n++) + ";";
        SCOPED_TRACE(std::string(c.target) + " " + std::string(zeri::logger::level_name(c.level)) + " with " +
                     c.log_level);
        zeri::logger::init_log(c.log_level, logs());
        // The macros skip formatting on enabled(); it must agree with where write() puts the line.
        EXPECT_EQ(zeri::logger::enabled(c.level, c.target), c.files != 0);
        // Called even where enabled() said no, so write() has to apply the thresholds by itself.
        zeri::logger::write(c.level, c.target, message);
        EXPECT_EQ(files_containing(message), c.files);
    }
}

TEST_F(LogTest, LineHasDateLevelTargetMessage) {
    struct Case {
        const char* tz;
        const char* offset;
    };
    // A POSIX TZ string counts hours west of UTC, so its sign is the reverse of the printed
    // offset: CST-8 prints +08:00.
    const Case cases[] = {{"CST-8", R"(\+08:00)"}, {"UTC0", R"(\+00:00)"}, {"NST+03:30", "-03:30"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTz tz(c.tz);
        // The regex below must match the whole file. As init_log appends, the lines of the
        // previous case have to go first.
        fs::remove_all(logs());
        zeri::logger::init_log("info", logs());
        // write() takes finished text, so braces in it are not placeholders and must come out
        // unchanged.
        zeri::logger::write(Level::WARN, "zeri::gb28181::config", "bad port : {} stays as is");
        ZLOG_INFO("received new request from {} , {}", "10.0.0.1", "/v1/cs/apps");

        const std::regex expected(kDatePattern + c.offset +
                                  " - WARN - zeri::gb28181::config - bad port : \\{\\} stays as is\n" +
                                  kDatePattern + c.offset +
                                  " - INFO - zeri::cs::app::add - received new request from 10.0.0.1 , "
                                  "/v1/cs/apps\n");
        EXPECT_TRUE(std::regex_match(file("zeri-access.log"), expected)) << file("zeri-access.log");
        auto error = file("zeri-error.log");
        EXPECT_EQ(lines_of(error).size(), 1u) << error;
        // The warning was written first, so the one line of the error file must equal the start of
        // the access file byte for byte, time stamp included.
        EXPECT_TRUE(file("zeri-access.log").starts_with(error));
    }
}

TEST_F(LogTest, LinesStayUtf8WhateverTheirArgumentsHold) {
    zeri::logger::init_log("info", logs());
    // Bytes that do not form UTF-8 are written as visible escapes: the single byte e9 becomes the
    // four characters \xe9. The valid three-byte characters in the next record pass through
    // untouched.
    ZLOG_WARN("can not open media file : {}", "/vod/caf\xe9-\xff.ts");
    ZLOG_INFO("can not open media file : {}", "/vod/\xe5\x89\x8d\xe9\x97\xa8.ts");
    // The first two bytes of a three-byte character, as a cut string would leave them; both are
    // escaped, and the line end after them stays intact.
    zeri::logger::write(Level::WARN, "zeri::hls", "cut \xe5\x89");
    const auto access = file("zeri-access.log");
    EXPECT_NE(access.find("WARN - zeri::cs::app::add - can not open media file : /vod/caf\\xe9-\\xff.ts\n"), std::string::npos) << access;
    EXPECT_NE(access.find("can not open media file : /vod/\xe5\x89\x8d\xe9\x97\xa8.ts\n"), std::string::npos) << access;
    EXPECT_NE(access.find("WARN - zeri::hls - cut \\xe5\\x89\n"), std::string::npos) << access;
    EXPECT_EQ(lines_of(access).size(), 3u);
    EXPECT_TRUE(zeri::util::is_valid_utf8(access));
    EXPECT_TRUE(zeri::util::is_valid_utf8(file("zeri-error.log")));
}

TEST(LogFormat, Rfc3339UsesLocalOffsetAndShortestFraction) {
    const auto base = sys_days{2024y / January / 2} + 3h + 4min + 5s;
    struct Case {
        const char* tz;
        // The nanosecond values convert to this type only if system_clock ticks in nanoseconds;
        // with a coarser clock the table would not compile.
        system_clock::duration after_base;
        const char* expected;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120ms gives .120, while
    // 123400ns is no whole number of microseconds and needs all nine. One nanosecond before the
    // base belongs to the previous second, 04.999999999. The offset is the one in force on that
    // date, so the New York rule gives -04:00 at the end of June.
    const Case cases[] = {
        {"UTC0", 0ns, "2024-01-02T03:04:05+00:00"},
        {"UTC0", 123ms, "2024-01-02T03:04:05.123+00:00"},
        {"UTC0", 500ms, "2024-01-02T03:04:05.500+00:00"},
        {"UTC0", 1us, "2024-01-02T03:04:05.000001+00:00"},
        {"UTC0", 123us, "2024-01-02T03:04:05.000123+00:00"},
        {"UTC0", 123400ns, "2024-01-02T03:04:05.000123400+00:00"},
        {"UTC0", 1ns, "2024-01-02T03:04:05.000000001+00:00"},
        {"UTC0", 999999999ns, "2024-01-02T03:04:05.999999999+00:00"},
        {"UTC0", 1ms, "2024-01-02T03:04:05.001+00:00"},
        {"UTC0", 120ms, "2024-01-02T03:04:05.120+00:00"},
        {"UTC0", 10us, "2024-01-02T03:04:05.000010+00:00"},
        {"UTC0", 999999us, "2024-01-02T03:04:05.999999+00:00"},
        {"UTC0", 100ns, "2024-01-02T03:04:05.000000100+00:00"},
        {"UTC0", 120000010ns, "2024-01-02T03:04:05.120000010+00:00"},
        {"UTC0", 1s, "2024-01-02T03:04:06+00:00"},
        {"UTC0", -1ns, "2024-01-02T03:04:04.999999999+00:00"},
        {"CST-8", 0ns, "2024-01-02T11:04:05+08:00"},
        {"CST-8", 13h, "2024-01-03T00:04:05+08:00"},
        {"NST+03:30", 10ms, "2024-01-01T23:34:05.010-03:30"},
        {"EST5EDT,M3.2.0,M11.1.0", 24h * 180, "2024-06-29T23:04:05-04:00"},
        {"NPT-5:45", 5ms, "2024-01-02T08:49:05.005+05:45"},
        {"UTC0", 5ms, "2024-01-02T03:04:05.005+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedTz tz(c.tz);
        EXPECT_EQ(zeri::logger::format_rfc3339(base + c.after_base), c.expected);
    }
}

// Field by field, the plain way: what the stamp, cached per second and zone, must agree with.
std::string reference_stamp(system_clock::time_point tp) {
    // floor rather than a cast, which would round towards zero and make the fraction negative
    // before 1970. Half a second before the epoch becomes second -1 plus 500000000 ns.
    auto secs = floor<seconds>(tp);
    long nanos = static_cast<long>(duration_cast<nanoseconds>(tp - secs).count());
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[80];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // The coarsest unit is tried first, as a whole number of milliseconds is also a whole
        // number of microseconds. 7us is 7000 ns, fails the first test, passes the second and
        // prints .000007.
        if (nanos % 1'000'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%03ld", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%06ld", nanos / 1'000);
        else
            n += std::snprintf(text + n, sizeof text - n, ".%09ld", nanos);
    }
    // Seconds east of UTC. The sign is printed separately and the digits come from the absolute
    // value: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so -03:30.
    long off = tm.tm_gmtoff;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::abs(off) / 3600,
                  std::abs(off) % 3600 / 60);
    return text;
}

TEST(LogFormat, CachedStampAgreesWithPlainOneAcrossSecondsAndZones) {
    // 06:59:59 UTC is 01:59:59 in New York; one second later the local clock reads 03:00:00 and
    // the offset goes from -05:00 to -04:00.
    const auto edt = sys_days{2024y / March / 10} + 6h + 59min + 59s;  // one second before EDT begins
    const system_clock::time_point points[] = {
        edt, edt + 1ns, edt + 999999999ns, edt + 1s, edt + 1s + 250ms, edt + 7us,  // a second on and back
        sys_days{2023y / December / 31} + 23h + 59min + 59s + 999999999ns,  // a year ends, in UTC
        sys_days{2024y / February / 29} + 23h + 30min + 42ns,
        sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms,  // before 1970
    };
    const char* zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CST-8", "NPT-5:45", "NST+03:30", "XYZ+12"};
    // Each zone over all points (the cache kept within a second, dropped across), then each point
    // over all zones (a new zone within one second).
    for (const char* zone : zones) {
        ScopedTz tz(zone);
        for (auto tp : points) EXPECT_EQ(zeri::logger::format_rfc3339(tp), reference_stamp(tp)) << zone;
    }
    for (auto tp : points)
        for (const char* zone : zones) {
            // The second alone cannot be the key of the cache: the first point is 06:59:59+00:00
            // under UTC0 and 01:59:59-05:00 under the next zone.
            ScopedTz tz(zone);
            EXPECT_EQ(zeri::logger::format_rfc3339(tp), reference_stamp(tp)) << zone;
        }
}

TEST_F(LogTest, ExistingFilesAreAppendedTo) {
    fs::create_directories(logs());
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // init_log opens it.
    std::ofstream(logs() / "zeri-access.log") << "from the last run\n";
    std::ofstream(logs() / "gb28181-up-signal.log") << "older signal\n";

    zeri::logger::init_log("info", logs());
    // Checked apart from the contents, because file() returns an empty string for a missing file
    // too. init_log must create each of the four without waiting for a record.
    for (const char* name : kFileNames) EXPECT_TRUE(fs::exists(logs() / name)) << name;
    zeri::logger::write(Level::INFO, "zeri", "first");
    zeri::logger::init_log("info", logs());  // a second start keeps what the first wrote
    zeri::logger::write(Level::INFO, "zeri", "second");
    zeri::logger::write(Level::INFO, "zeri::gb28181::up::invite", "signal");

    auto access = lines_of(file("zeri-access.log"));
    ASSERT_EQ(access.size(), 3u);
    EXPECT_EQ(access[0], "from the last run");
    EXPECT_TRUE(access[1].ends_with(" - INFO - zeri - first"));
    EXPECT_TRUE(access[2].ends_with(" - INFO - zeri - second"));
    auto up = lines_of(file("gb28181-up-signal.log"));
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0], "older signal");
    EXPECT_EQ(file("zeri-error.log"), "");
}

TEST_F(LogTest, RecordsBeforeInitAreDropped) {
    // Puts the logger in the closed state whatever ran before in this process. TearDown calls it
    // once more, so a repeated shutdown has to be harmless.
    zeri::logger::shutdown_log();
    // ERROR is the most severe level, so if it is off, nothing else can be on.
    EXPECT_FALSE(zeri::logger::enabled(Level::ERROR, "zeri"));
    EXPECT_FALSE(zeri::logger::enabled(Level::ERROR, "zeri::gb28181::down"));
    zeri::logger::write(Level::ERROR, "zeri", "too early");
    zeri::logger::write(Level::ERROR, "zeri::gb28181::down", "too early");
    EXPECT_FALSE(zeri::logger::copy_and_truncate(zeri::logger::FileId::Access, root_ / "copy.log"));

    zeri::logger::init_log("info", logs());
    // Early records are dropped for good, not held back and written once the files are open.
    for (const char* name : kFileNames) EXPECT_EQ(file(name), "") << name;
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
    zeri::logger::init_log("info", logs());
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    // Lengths up to a few KiB so that a torn write would show.
    auto payload = [](int i) { return std::string(static_cast<std::size_t>(i % 7) * 700, 'x'); };
    {
        // The inner scope joins the threads at its end, so the files are read only after the last
        // record.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &payload] {
                for (int i = 0; i < kRecords; ++i)
                    zeri::logger::write(i % 3 == 0 ? Level::ERROR : Level::INFO, "zeri::cs::load",
                                        fmt::format("t{}-{}-{}", t, i, payload(i)));
            });
    }

    const std::regex date(kDatePattern + R"([+-]\d{2}:\d{2})");
    // An ASSERT in here leaves only this call, so a bad access file does not keep the error file
    // from being checked.
    auto check = [&](const std::string& text, bool errors_only) {
        std::vector<int> next(kThreads, 0);
        std::size_t count = 0;
        for (const auto& line : lines_of(text)) {
            ++count;
            auto sep = line.find(" - ");
            ASSERT_NE(sep, std::string::npos) << line.substr(0, 80);
            EXPECT_TRUE(std::regex_match(line.substr(0, sep), date)) << line.substr(0, 80);
            auto rest = std::string_view(line).substr(sep);
            std::string_view head = " - ERROR - zeri::cs::load - t";
            if (!rest.starts_with(head)) head = " - INFO - zeri::cs::load - t";
            ASSERT_TRUE(rest.starts_with(head)) << line.substr(0, 80);
            int t = -1, i = -1, used = 0;
            std::string body(rest.substr(head.size()));
            // %n stores how many characters were read and does not add to the result, hence 2.
            // What follows that position must be exactly the payload for i, so a cut or mixed line
            // shows.
            ASSERT_EQ(std::sscanf(body.c_str(), "%d-%d-%n", &t, &i, &used), 2) << body.substr(0, 40);
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(body.substr(static_cast<std::size_t>(used)), payload(i));
            // each thread's records appear whole and in its own order
            EXPECT_GE(i, next[t]);
            next[t] = i + 1;
        }
        // Each thread logs an ERROR for i = 0, 3, ... 297, which is (300 + 2) / 3 = 100 records:
        // 800 lines in the error file and 2400 in the access file. The order check above allows
        // gaps, as the error file skips two of three; this count is what catches a lost record.
        std::size_t expected = errors_only ? kThreads * ((kRecords + 2) / 3) : kThreads * kRecords;
        EXPECT_EQ(count, expected);
    };
    check(file("zeri-access.log"), false);
    check(file("zeri-error.log"), true);
}

TEST_F(LogTest, FormatErrorLeavesNoPartOfTheRecord) {
    zeri::logger::init_log("info", logs());
    zeri::logger::write(Level::INFO, "zeri", "before");
    std::string arg = "text";
    // The text "half " comes before the field that throws, since {:d} does not accept a string. If
    // any of it stayed in a buffer, it would turn up in the next record.
    EXPECT_THROW(zeri::logger::vwrite(Level::ERROR, "zeri", "half {:d} line", fmt::make_format_args(arg)),
                 fmt::format_error);
    zeri::logger::write(Level::INFO, "zeri", "after");
    auto lines = lines_of(file("zeri-access.log"));
    ASSERT_EQ(lines.size(), 2u) << file("zeri-access.log");
    EXPECT_TRUE(lines[0].ends_with(" - INFO - zeri - before"));
    EXPECT_TRUE(lines[1].ends_with(" - INFO - zeri - after")) << lines[1];
    EXPECT_EQ(file("zeri-error.log"), "");
}

TEST_F(LogTest, RecordsOfAnyLengthAreWrittenWhole) {
    zeri::logger::init_log("info", logs());
    // Around the thread's inline buffer and past what it keeps between records.
    const std::size_t sizes[] = {0, 1, 900, 1024, 1100, 5000, 70 * 1024, 10, 200 * 1024, 3};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Each size gets its own letter, so remains of an earlier record stand out: the ten
        // letters h follow 70 KiB of g.
        std::string body(sizes[i], static_cast<char>('a' + i));
        zeri::logger::write(Level::INFO, "zeri::big", body);
        expected.push_back(" - INFO - zeri::big - " + body);
        // Holds the body twice and thus reaches a buffer limit at half the size. As a warning it
        // also goes to the error file, which must end up with one line for each size.
        zeri::logger::write_parts(Level::WARN, "zeri::big", {"[", body, "|", body, "]"});
        expected.push_back(" - WARN - zeri::big - [" + body + "|" + body + "]");
        ZLOG_AT(Level::INFO, "zeri::big", "{}<{}>", body, i);
        expected.push_back(" - INFO - zeri::big - " + body + "<" + std::to_string(i) + ">");
    }
    auto lines = lines_of(file("zeri-access.log"));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first " - " ends the time stamp, whose own hyphens have no spaces around them.
        auto sep = lines[i].find(" - ");
        ASSERT_NE(sep, std::string::npos);
        EXPECT_EQ(lines[i].substr(sep), expected[i]) << "record " << i;
    }
    EXPECT_EQ(lines_of(file("zeri-error.log")).size(), std::size(sizes));
}

// A record racing with a new configuration or the shutdown lands whole in the file or not at all.
TEST_F(LogTest, RecordsRacingWithRestartAndShutdownAreWholeOrDropped) {
    zeri::logger::init_log("info", logs());
    // Declared outside the scope of the threads, which hold references to both and are joined
    // before these go away.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t, &stop, &written] {
                for (int i = 0; !stop.load(); ++i) {
                    if (i % 2)
                        zeri::logger::write_parts(Level::WARN, "zeri::race", {"t", std::to_string(t), "-", "payload"});
                    else
                        ZLOG_AT(Level::WARN, "zeri::race", "t{}-{}", t, "payload");
                    written.fetch_add(1);
                }
            });
        // Odd rounds shut the logger down, even ones start it with "info" or "warn". Both levels
        // let a WARN through, so a record can be missing only because of a restart or a shutdown.
        for (int round = 0; round < 200; ++round) {
            if (round % 2)
                zeri::logger::shutdown_log();
            else
                zeri::logger::init_log(round % 4 ? "warn" : "info", logs());
            std::this_thread::yield();
        }
        zeri::logger::init_log("info", logs());
        // Let the writers log a while after the last restart, so some lines surely get through.
        for (int before = written.load(); written.load() < before + 1000;) std::this_thread::yield();
        // Must be set before the scope closes: the jthread destructors wait for the writers, whose
        // loops look at this flag and at no stop token.
        stop = true;
    }
    const std::regex line(kDatePattern + R"([+-]\d{2}:\d{2} - WARN - zeri::race - t[0-3]-payload)");
    for (const char* name : {"zeri-access.log", "zeri-error.log"}) {
        auto lines = lines_of(file(name));
        EXPECT_GE(lines.size(), 1000u) << name;
        for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << name << ": " << l;
    }
}

TEST_F(LogTest, CopyAndTruncateEmptiesTheFileInPlace) {
    zeri::logger::init_log("info", logs());
    // At ERROR each record lands in both the access and the error file, so either one can be
    // rotated below.
    for (int i = 0; i < 3; ++i) zeri::logger::write(Level::ERROR, "zeri", fmt::format("before rotation {}", i));
    const auto access_before = file("zeri-access.log");
    const auto error_before = file("zeri-error.log");
    ASSERT_EQ(lines_of(access_before).size(), 3u);

    // A copy that cannot be made leaves the log alone.
    EXPECT_FALSE(zeri::logger::copy_and_truncate(zeri::logger::FileId::Access, root_ / "missing-dir" / "a.log"));
    EXPECT_EQ(file("zeri-access.log"), access_before);

    fs::create_directories(root_ / "old");
    // An existing target is replaced, not appended to, so this text must be gone after the copy.
    std::ofstream(root_ / "old" / "access.log") << "stale content that is longer than nothing at all\n";
    ASSERT_TRUE(zeri::logger::copy_and_truncate(zeri::logger::FileId::Access, root_ / "old" / "access.log"));
    EXPECT_EQ(read_file(root_ / "old" / "access.log"), access_before);
    EXPECT_EQ(fs::file_size(logs() / "zeri-access.log"), 0u);
    EXPECT_EQ(file("zeri-error.log"), error_before);

    // There is no init_log after the truncation, so the logger has to go on writing to the same
    // file under the same name.
    zeri::logger::write(Level::INFO, "zeri", "after rotation");
    auto after = file("zeri-access.log");
    EXPECT_TRUE(after.ends_with(" - INFO - zeri - after rotation\n"));
    EXPECT_EQ(lines_of(after).size(), 1u);
    EXPECT_EQ(after.find('\0'), std::string::npos);  // written at offset 0, no hole

    ASSERT_TRUE(zeri::logger::copy_and_truncate(zeri::logger::FileId::Error, root_ / "old" / "error.log"));
    // The record after the first rotation was only INFO, so the error file still holds just the
    // three lines from the start.
    EXPECT_EQ(read_file(root_ / "old" / "error.log"), error_before);
    EXPECT_EQ(file("zeri-error.log"), "");
}

}  // namespace log_test
