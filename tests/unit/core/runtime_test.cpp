/*
 * Exercises panic records, spawned and periodic tasks, the next local midnight and the default
 * thread count. The fault tests raise exceptions inside tasks or threads, then read the log files
 * back and look for the record panic_line builds. Expected places come from __LINE__, often plus a
 * fixed offset, so the layout of those statements is part of the test. Timed tests drive an
 * io_context on the test's own thread; the main runtime has its own threads and is polled from
 * outside.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include "logger/log.h"
#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace runtime_test {

namespace rt = zeri::runtime;
using namespace std::chrono;
using namespace std::chrono_literals;
using rt::Task;
using zeri::test::ScopedTz;

// Records must name this path exactly, so moving the file means changing it here too.
constexpr std::string_view kThisFile = "tests/unit/core/runtime_test.cpp";

// Runs the context's handlers on the calling thread, so a predicate may read what they write
// without locks. Each wait is at most 10 ms, which keeps the deadline checked when nothing is
// ready.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred done, milliseconds timeout = 5s) {
    auto end = steady_clock::now() + timeout;
    while (!done() && steady_clock::now() < end) ctx.run_one_for(10ms);
    return done();
}

// For work done on other threads: it only sleeps and polls, and runs no handlers itself.
template <class Pred>
bool wait_until(Pred done, milliseconds timeout = 5s) {
    auto end = steady_clock::now() + timeout;
    while (!done() && steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
}

// Builds what follows the date in a record, up to and including the newline, so a longer message
// with the same beginning does not match.
std::string panic_line(int line, std::string_view message) {
    return fmt::format(" - ERROR - zeri::logger - Panic occurred at {}:{} - {}\n", kThisFile, line, message);
}

class RuntimeTest : public zeri::logger::testing::LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        zeri::logger::init_log("info", logs());
    }
    bool logged(const std::string& text) const { return access().find(text) != std::string::npos; }
};

// The returned pointer keeps the exception alive after the handler ends, so it can be reported
// later; it is null when fn throws nothing.
std::exception_ptr caught(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST_F(RuntimeTest, PanicRecordNamesWhereAndWhat) {
    struct Case {
        int line;
        std::exception_ptr fault;
        const char* message;
    };
    // Both statements stand on one line so that the number and the source location agree. In the
    // cases below, __LINE__ must likewise stay on the line of its throw.
    const int boundary_line = __LINE__; const auto boundary = std::source_location::current();
    // A ZPANIC gives its own line and text, and a Panic thrown directly gives its line but
    // "Unknown". Other exceptions carry no place, so the boundary passed to report_panic stands
    // in.
    const Case cases[] = {
        {__LINE__, caught([] { ZPANIC("device table is corrupt"); }), "device table is corrupt"},
        {__LINE__, caught([] { throw zeri::core::Panic(fmt::format("device {} is missing", 34020000)); }), "Unknown"},
        {boundary_line, caught([] { throw std::runtime_error("plain failure"); }), "Unknown"},
        {boundary_line, caught([] { throw 42; }), "Unknown"},
    };
    std::string expected;
    for (const auto& c : cases) {
        zeri::core::report_panic(c.fault, boundary);
        expected += panic_line(c.line, c.message);
    }
    const std::string date = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?[+-]\d{2}:\d{2})";
    // Strip the dates so that the rest compares exactly, in order.
    auto without_dates = [&](const std::string& text) { return std::regex_replace(text, std::regex(date), ""); };
    // Comparing the whole text, not searching in it, also shows that nothing else was logged.
    EXPECT_EQ(without_dates(access()), expected);
    EXPECT_EQ(without_dates(error()), expected);
}

using RuntimeDeathTest = RuntimeTest;

// GoogleTest runs suites whose names end in DeathTest before the others, so the fork comes before
// the main runtime test has started its threads.
TEST_F(RuntimeDeathTest, FaultEscapingAThreadIsReportedBeforeAbort) {
    zeri::core::install_panic_hook();  // as start-up does once logging is up
    // The forked child shares the open log files, so its last record shows up here.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(std::thread([] { ZPANIC("escaped its thread"); }).join(), "");
    EXPECT_TRUE(logged(panic_line(line, "escaped its thread"))) << access();
    EXPECT_TRUE(error().find(panic_line(line, "escaped its thread")) != std::string::npos);
}

TEST_F(RuntimeTest, FaultInSpawnedTaskEndsOnlyThatTask) {
    boost::asio::io_context ctx;
    bool later_ran = false, child_on_same_context = false;

    // The spawn must stay on the very next line. Its co_return is not reached but makes the lambda
    // a coroutine; without it the lambda would be a plain function that throws when called.
    const int panic_line_no = __LINE__ + 1;
    rt::spawn(ctx.get_executor(), []() -> Task<void> { ZPANIC("task gave up"); co_return; });
    // A runtime_error does not say where it was thrown, so the record is expected to name the line
    // of the spawn.
    const int spawn_line_no = __LINE__ + 1;
    rt::spawn(ctx.get_executor(), []() -> Task<void> { throw std::runtime_error("boom"); co_return; });
    rt::spawn(ctx.get_executor(), [&]() -> Task<void> {
        // The outer task resumes only once the child is done, so later_ran also shows that the
        // wait ended.
        co_await rt::spawn_here([&]() -> Task<void> {
            child_on_same_context = ctx.get_executor().running_in_this_thread();
            co_return;
        });
        later_ran = true;
    });

    // run() returns when no work is left, so no polling is needed; an exception leaving a handler
    // would come out of it here.
    EXPECT_NO_THROW(ctx.run());
    EXPECT_TRUE(later_ran);
    EXPECT_TRUE(child_on_same_context);
    EXPECT_TRUE(logged(panic_line(panic_line_no, "task gave up"))) << access();
    EXPECT_TRUE(logged(panic_line(spawn_line_no, "Unknown"))) << access();
}

TEST_F(RuntimeTest, MainRuntimeKeepsRunningAfterAFault) {
    rt::start_main_threads(2);
    const int line = __LINE__ + 1;
    rt::spawn([]() -> Task<void> { throw std::logic_error("bad state"); co_return; });
    std::promise<void> ran;
    rt::spawn([&]() -> Task<void> { ran.set_value(); co_return; });

    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    // With two threads the second task may finish before the first one's fault is written, so the
    // record is waited for.
    EXPECT_TRUE(wait_until([&] { return logged(panic_line(line, "Unknown")); })) << access();
    rt::stop_main();
}

TEST_F(RuntimeTest, EveryRunsAtOnceWithoutFirstTick) {
    boost::asio::io_context ctx;
    int runs = 0;
    rt::every(ctx.get_executor(), 1h, std::nullopt, [&]() -> Task<void> { ++runs; co_return; });
    EXPECT_TRUE(run_until(ctx, [&] { return runs >= 1; }));
    // Leaves time for a wrong early second run to show itself.
    ctx.run_for(50ms);
    EXPECT_EQ(runs, 1);  // the next tick is an hour away

    int fast = 0;
    rt::every(ctx.get_executor(), 10ms, std::nullopt, [&]() -> Task<void> { ++fast; co_return; });
    EXPECT_TRUE(run_until(ctx, [&] { return fast >= 4; }));
}

TEST_F(RuntimeTest, EveryWaitsForFirstTick) {
    boost::asio::io_context ctx;
    const auto first_tick = system_clock::now() + 150ms;
    std::optional<system_clock::time_point> ran_at;
    rt::every(ctx.get_executor(), 1h, first_tick, [&]() -> Task<void> {
        ran_at = system_clock::now();
        co_return;
    });
    int past_runs = 0;
    // Due an hour ago, it has at least the 150 ms until the other task's first tick to run, and to
    // show any extra run.
    rt::every(ctx.get_executor(), 1h, system_clock::now() - 1h, [&]() -> Task<void> { ++past_runs; co_return; });

    ASSERT_TRUE(run_until(ctx, [&] { return ran_at.has_value(); }));
    EXPECT_GE(*ran_at, first_tick - 2ms);  // never early (slack for clock granularity only)
    EXPECT_EQ(past_runs, 1);               // a first tick in the past means now
}

TEST_F(RuntimeTest, EveryGoesOnAfterAFaultyRun) {
    boost::asio::io_context ctx;
    int runs = 0;
    // The runtime_error is expected at the line of the every call, which must directly follow this
    // one.
    const int every_line = __LINE__ + 1;
    rt::every(ctx.get_executor(), 5ms, std::nullopt, [&]() -> Task<void> {
        ++runs;
        if (runs == 1) throw std::runtime_error("first run fails");
        if (runs == 2) ZPANIC("second run fails");
        co_return;
    });
    // Counts from the every call down to the ZPANIC: the increment, the first throw, then the
    // panic. A line added among them changes the 3.
    const int zpanic_line = every_line + 3;

    EXPECT_TRUE(run_until(ctx, [&] { return runs >= 4; }));
    EXPECT_TRUE(logged(panic_line(every_line, "Unknown"))) << access();
    EXPECT_TRUE(logged(panic_line(zpanic_line, "second run fails"))) << access();
}

TEST_F(RuntimeTest, EverySkipsTicksMissedByALongRun) {
    boost::asio::io_context ctx;
    constexpr auto period = 30ms;
    std::vector<steady_clock::time_point> starts;
    steady_clock::time_point first_end;
    rt::every(ctx.get_executor(), period, std::nullopt, [&]() -> Task<void> {
        starts.push_back(steady_clock::now());
        if (starts.size() == 1) {
            // Blocks the context's only thread for 100 ms, past the ticks due at about 30, 60 and
            // 90 ms.
            std::this_thread::sleep_for(period * 3 + 10ms);  // overruns three ticks
            first_end = steady_clock::now();
        }
        co_return;
    });

    ASSERT_TRUE(run_until(ctx, [&] { return starts.size() >= 4; }));
    // Made-up ticks would all start right after the long run; skipped ones leave room for one at most.
    auto soon_after = std::count_if(starts.begin() + 1, starts.end(),
                                    [&](auto t) { return t < first_end + period; });
    // With the first run ending at about 100 ms, the window reaches 130 ms: a tick at 120 falls
    // inside, one at 150 does not. Three made-up ticks would all fall inside.
    EXPECT_LE(soon_after, 1);
}

TEST(RuntimeMidnight, NextLocalMidnightIsTheNextDayStart) {
    struct Case {
        const char* tz;
        sys_time<milliseconds> after;
        sys_seconds expected;
    };
    // In POSIX zone strings the offset is what is added to local time to get UTC, so CST-8 is
    // ahead of UTC and its midnight is 16:00 UTC the day before.
    const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
    // On 10 March 2024 midnight is 05:00 UTC and the next is 04:00 UTC, 23 hours later, so adding
    // 24 hours would be wrong; on 3 November it goes from 04:00 to 05:00, 25 hours.
    const Case cases[] = {
        {"CST-8", sys_days{2024y / January / 2} + 3h + 4min, sys_days{2024y / January / 2} + 16h},
        {"CST-8", sys_days{2024y / January / 2} + 16h, sys_days{2024y / January / 3} + 16h},  // exactly midnight
        {"UTC0", sys_days{2024y / February / 28} + 23h + 59min + 59s + 500ms, sys_days{2024y / February / 29}},
        {"NST+03:30", sys_days{2024y / January / 1} + 1h, sys_days{2024y / January / 1} + 3h + 30min},
        // 23-hour and 25-hour days
        {kUsEastern, sys_days{2024y / March / 10} + 5h + 1s, sys_days{2024y / March / 11} + 4h},
        {kUsEastern, sys_days{2024y / November / 3} + 4h + 1s, sys_days{2024y / November / 4} + 5h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} after {}", c.tz, c.after.time_since_epoch().count()));
        ScopedTz tz(c.tz);
        EXPECT_EQ(rt::next_local_midnight(c.after), c.expected);
    }

    ScopedTz tz("CST-8");
    const auto now = system_clock::now();
    const auto midnight = rt::next_local_midnight();
    EXPECT_GT(midnight, now);
    // now is read before the call, so if midnight passes in between, the difference is slightly
    // over 24 hours; the extra second allows for that.
    EXPECT_LE(midnight - now, 24h + 1s);
    std::time_t t = system_clock::to_time_t(midnight);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
}

// The pools' default size: the environment's count when it is a whole number from 1 to 1024,
// else the usable cores (the tests themselves run with a count set).
TEST(RuntimeThreads, DefaultCountFromTheEnvironment) {
    const char* was = std::getenv("ZERI_WORKER_THREADS");
    // Copied, because setenv and unsetenv may invalidate the pointer getenv returned.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    const unsigned cores = zeri::core::usable_cores();
    // A value is taken whole or not at all: "2x" gives the cores, not 2. No value means unset,
    // which differs from set but empty.
    const std::vector<std::pair<std::optional<std::string>, unsigned>> cases = {
        {std::nullopt, cores}, {"2", 2}, {"1", 1}, {"1024", 1024}, {"0", cores}, {"1025", cores},
        {"", cores}, {"2x", cores}, {" 2", cores}, {"-1", cores}, {"99999999999", cores},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        if (value) ::setenv("ZERI_WORKER_THREADS", value->c_str(), 1);
        else ::unsetenv("ZERI_WORKER_THREADS");
        // Not an ASSERT, which would return at once and leave the variable changed for later
        // tests. The count must be read anew at each call for these cases to pass.
        EXPECT_EQ(zeri::core::default_threads(), expected);
    }
    if (saved) ::setenv("ZERI_WORKER_THREADS", saved->c_str(), 1);
    else ::unsetenv("ZERI_WORKER_THREADS");
}

}  // namespace runtime_test
