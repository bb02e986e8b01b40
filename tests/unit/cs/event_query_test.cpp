// The event list of one stream's day: window, filters and the warn choice of "Process".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cs/app/event_records.h"
#include "unit/cs/event_tree.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_query_test {

using zeri::cs::app::DayWindow;
using zeri::cs::testing::at;
using zeri::cs::testing::EventTree;
using zeri::cs::testing::kDay;

// A window runs from its first to its last millisecond, both included, and an empty `window` means
// the texts must give none. "10:00" to "10:00" is therefore one whole minute, ending at
// 10:00:59.999.
struct WindowCase {
    const char* name;
    const char* date;
    const char* start;
    const char* end;
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
};

// GoogleTest finds this overload through the argument's namespace, so a failure shows the case
// name and not the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class LocalWindow : public ::testing::TestWithParam<WindowCase> {
protected:
    // POSIX counts the offset westwards, so "CST-8" is eight hours ahead of UTC. As a fixture
    // member it is built before the test body runs, so the texts are read as UTC+8 times.
    zeri::test::ScopedTz tz_{"CST-8"};
};

TEST_P(LocalWindow, FollowsTheTextsWithTheirFallbacks) {
    const auto& c = GetParam();
    auto w = zeri::cs::app::local_window(c.date, c.start, c.end);
    // This must be an ASSERT: if only one side had a window, the lines below would dereference an
    // empty optional. The return after it handles the cases where both agree on none.
    ASSERT_EQ(w.has_value(), c.window.has_value());
    if (!w) return;
    EXPECT_EQ(w->start_ms, c.window->first);
    EXPECT_EQ(w->end_ms, c.window->second);
}

// The stamps from `at` are unsigned while the window bounds are signed.
constexpr std::int64_t i(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// 2024-01-01 and 2022-05-01 00:00 at UTC+8
constexpr std::int64_t kJan1 = 1704038400000;
// A year that is not a number falls back to 2022, while a month or day that is not a number falls
// back to 01.
constexpr std::int64_t kMay1of2022 = 1651334400000;
constexpr std::int64_t kDayMs = 86400000;

// Text that is no number falls back, but a number out of range gives no window: "ab:cd" starts at
// 00:00, whereas "24:00" is refused. The character between hour and minute is not looked at, so
// "10-05" reads as 10:05.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalWindow,
    ::testing::Values(
        WindowCase{"one_minute", "20240501", "10:00", "10:00", {{i(at(10, 0)), i(at(10, 0, 59, 999))}}},
        WindowCase{"separator_not_read", "20240501", "10-05", "11.30", {{i(at(10, 5)), i(at(11, 30, 59, 999))}}},
        WindowCase{"letters_give_whole_day", "20240501", "ab:cd", "ef:gh", {{i(at(0, 0)), i(at(23, 59, 59, 999))}}},
        WindowCase{"empty_times_fall_back", "20240501", "", "", {{i(at(0, 0)), i(at(23, 59, 59, 999))}}},
        WindowCase{"plus_sign_read", "20240501", "+9:+5", "10:00", {{i(at(9, 5)), i(at(10, 0, 59, 999))}}},
        WindowCase{"letters_in_month_and_day", "2024abcd", "00:00", "23:59", {{kJan1, kJan1 + kDayMs - 1}}},
        WindowCase{"letters_in_year", "abcd0501", "00:00", "23:59", {{kMay1of2022, kMay1of2022 + kDayMs - 1}}},
        WindowCase{"month_13", "20241301", "00:00", "23:59", std::nullopt},
        WindowCase{"february_30", "20240230", "00:00", "23:59", std::nullopt},
        WindowCase{"hour_24", "20240501", "24:00", "23:59", std::nullopt},
        WindowCase{"minute_60", "20240501", "00:00", "23:60", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// The zone text puts the changes on the last Sunday of March at 02:00 and of October at 03:00. On
// 2024-03-31 the clock jumps from 02:00 to 03:00, so 02:30 does not exist. On 2024-10-27 it goes
// back from 03:00 to 02:00, so 02:30 comes twice.
TEST(LocalWindowDst, NoWindowForATimeAClockChangeSkipsOrRepeats) {
    zeri::test::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_FALSE(zeri::cs::app::local_window("20240331", "02:30", "03:00"));  // skipped
    EXPECT_FALSE(zeri::cs::app::local_window("20241027", "02:30", "03:00"));  // repeated
    EXPECT_TRUE(zeri::cs::app::local_window("20240331", "03:00", "04:00"));
}

// ---- the query over a file --------------------------------------------------------------

struct Query {
    // The defaults match what `line` writes, so a test names just the fields it changes.
    // Designated initialisers must follow the order of declaration here.
    std::string category = "Play";
    std::string app = "live";
    std::string stream = "s";
    std::string date = kDay;
    std::string start = "00:00";
    std::string end = "23:59";
    // Left empty, these three do not filter.
    std::string sid, remote_host, protocol;
    bool only_warn = true;
};

// `extra` is raw JSON, one or more members without a leading comma. `category` only sets the text
// in the line; which file is read depends on the name given to `write`.
std::string line(std::uint64_t ts, std::string_view extra = "", std::string_view category = "Play") {
    return fmt::format(R"({{"category":"{}","event":"E","app":"live","stream":"s","timestamp":{}{}{}}})", category, ts,
                       extra.empty() ? "" : ",", extra) +
           "\n";
}

class EventQuery : public EventTree {
protected:
    // The timestamps of the kept events, in order.
    std::vector<std::uint64_t> run(const Query& q) {
        // Only timestamps are compared, so the lines of a test need distinct ones to be told
        // apart.
        auto events = zeri::cs::app::query_event(q.category, q.app, q.stream, q.date, q.start, q.end, q.sid,
                                                       q.remote_host, q.protocol, q.only_warn);
        std::vector<std::uint64_t> ts;
        for (const auto& e : events) ts.push_back(e.timestamp);
        return ts;
    }
    using V = std::vector<std::uint64_t>;
};

TEST_F(EventQuery, KeepsTheWindowBothEndsIncluded) {
    // The stamps sit one millisecond either side of each edge. The 10:00 window keeps the second
    // and third; the whole day adds 09:59:59.999 and 10:01, but not the last two, which belong to
    // the neighbouring days.
    write("Play", line(at(9, 59, 59, 999)) + line(at(10, 0)) + line(at(10, 0, 59, 999)) + line(at(10, 1)) +
                      line(at(0, 0) - 1) + line(at(23, 59, 59, 999) + 1));
    Query q;
    q.start = q.end = "10:00";
    EXPECT_EQ(run(q), (V{at(10, 0), at(10, 0, 59, 999)}));
    // the whole local day, not the UTC one
    q.start = "xx:xx";
    q.end = "yy:yy";
    EXPECT_EQ(run(q), (V{at(9, 59, 59, 999), at(10, 0), at(10, 0, 59, 999), at(10, 1)}));
}

TEST_F(EventQuery, SkipsUnreadableLinesAndKeepsFileOrder) {
    // Skipped are a blank line, plain text, a port that does not fit 16 bits and a line cut off
    // after 30 characters. 12:00 stands before 01:00 in the file and stays first, so the result is
    // not sorted by time.
    write("Play", line(at(12, 0)) + "\r\n" + "garbage\r\n" + line(at(11, 0), R"("remote_port":70000)") +
                      line(at(1, 0)) + line(at(13, 0)).substr(0, 30));
    EXPECT_EQ(run(Query{}), (V{at(12, 0), at(1, 0)}));
}

TEST_F(EventQuery, EmptyWhenThereIsNoSuchFile) {
    write("Play", line(at(12, 0)));
    // a file a traversal would reach, so only the name check keeps these empty
    tmp_.write("event/live/" + std::string(kDay) + "/Play.txt", line(at(12, 0)));
    // The category "a/b", joined to the day's directory, would name exactly this file.
    tmp_.write("event/live/s/" + std::string(kDay) + "/a/b.txt", line(at(12, 0)));
    tmp_.write("event/live/s/2024050/Play.txt", line(at(12, 0)));
    tmp_.write("event/live/s/2024050x/Play.txt", line(at(12, 0)));
    tmp_.write("event/live/s/20241301/Play.txt", line(at(12, 0)));
    // One hit for the plain query shows that the tree is readable; without it the empty results
    // below would prove nothing.
    ASSERT_EQ(run(Query{}).size(), 1u);

    const std::vector<Query> misses = {
        Query{.app = "other"},  Query{.stream = "other"}, Query{.date = "20240502"},
        Query{.category = "Publish"}, Query{.stream = ".."},   Query{.category = "a/b"},
        Query{.date = "2024050"},     Query{.date = "2024050x"},
        Query{.date = "20241301"},  // a day the calendar lacks
    };
    for (const auto& q : misses) EXPECT_TRUE(run(q).empty()) << q.app << " " << q.stream << " " << q.date << " " << q.category;
}

TEST_F(EventQuery, FiltersBySidRemoteHostAndProtocol) {
    // Each stamp is 01:00 plus the line's number in milliseconds, so `t + 4` below is the fourth
    // line.
    write("Play", line(1 + at(1, 0), R"("sid":"abc","protocol":"RTMP")") +        //
                      line(2 + at(1, 0), R"("sid":"abcd","protocol":"rtmp")") +   //
                      line(3 + at(1, 0), R"("protocol":"Hls")") +                //
                      line(4 + at(1, 0), R"("remote_host":"10.0.0.1")") +        //
                      line(5 + at(1, 0), R"("remote_host":"10.0.0.12")") +       //
                      line(6 + at(1, 0), R"("url":"rtmp://10.0.0.1/live/s")") +  //
                      line(7 + at(1, 0), R"("remote_host":"10.0.0.1","url":"rtmp://other/live/s")") +
                      line(8 + at(1, 0), R"("sid":"","url":"rtmp://10.0.0.12/x")"));
    const auto t = at(1, 0);
    EXPECT_EQ(run(Query{}).size(), 8u);
    EXPECT_EQ(run(Query{.sid = "abc"}), (V{t + 1}));
    EXPECT_EQ(run(Query{.remote_host = "10.0.0.1"}), (V{t + 1, t + 2, t + 3, t + 4, t + 6, t + 8}));
    // The protocol is compared without regard to case, and lines that lack one are left out.
    EXPECT_EQ(run(Query{.protocol = "rtmp"}), (V{t + 1, t + 2}));
    EXPECT_EQ(run(Query{.protocol = "HLS"}), (V{t + 3}));
    EXPECT_EQ(run(Query{.sid = "abc", .protocol = "hls"}), V{});
}

// "Process" lines: which are listed with only_warn_log true, and which with false.
struct WarnCase {
    const char* name;
    const char* detail;  // JSON text, or nullptr for no detail key
    // Both flags can be false: a detail that is present but not usable hides the line in either
    // mode, while a missing or null detail hides it from the warnings alone.
    bool listed_warn_only;
    bool listed_all;
};

void PrintTo(const WarnCase& c, std::ostream* os) { *os << c.name; }

// `EventQuery` already brings the GoogleTest base class, so only the parameter interface is added;
// `TestWithParam` would bring that base a second time.
class ProcessWarn : public EventQuery, public ::testing::WithParamInterface<WarnCase> {};

TEST_P(ProcessWarn, ListsWarningsOnlyUnlessAskedOtherwise) {
    const auto& c = GetParam();
    // A null pointer leaves the key out, whereas the text "null" writes it with a JSON null.
    write("Process", line(at(8, 0), c.detail ? fmt::format(R"("detail":{})", c.detail) : "", "Process"));
    Query q{.category = "Process"};
    EXPECT_EQ(run(q).size(), c.listed_warn_only ? 1u : 0u);
    q.only_warn = false;
    EXPECT_EQ(run(q).size(), c.listed_all ? 1u : 0u);
}

// 1500 - 1000 = 500 is still on time and 501 is a warning, as is being ahead by 1. The duration,
// drop and plus1 cases use timings that do not warn, so the extra key alone decides. 9999.5 is
// below 10000 but no integer, so it does not warn.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessWarn,
    ::testing::Values(
        WarnCase{"no_detail", nullptr, false, true},
        WarnCase{"null_detail", "null", false, true},
        WarnCase{"text_detail", R"("x")", false, false},
        WarnCase{"array_detail", "[1000,1400]", false, false},
        WarnCase{"without_first_abs_ts", R"({"abs_ts":1000,"plus1":true})", false, false},
        WarnCase{"negative_abs_ts", R"({"abs_ts":-1,"first_abs_ts":1000})", false, false},
        WarnCase{"late_400", R"({"abs_ts":1000,"first_abs_ts":1400})", false, true},
        WarnCase{"late_500", R"({"abs_ts":1000,"first_abs_ts":1500})", false, true},
        WarnCase{"late_501", R"({"abs_ts":1000,"first_abs_ts":1501})", true, true},
        WarnCase{"ahead_1", R"({"abs_ts":1000,"first_abs_ts":999})", true, true},
        WarnCase{"equal", R"({"abs_ts":1000,"first_abs_ts":1000})", false, true},
        WarnCase{"duration_9999", R"({"abs_ts":1000,"first_abs_ts":1400,"duration":9999})", true, true},
        WarnCase{"duration_10000", R"({"abs_ts":1000,"first_abs_ts":1400,"duration":10000})", false, true},
        WarnCase{"duration_fraction", R"({"abs_ts":1000,"first_abs_ts":1400,"duration":9999.5})", false, true},
        WarnCase{"drop_text", R"({"abs_ts":1000,"first_abs_ts":1000,"drop":"x"})", true, true},
        WarnCase{"drop_empty", R"({"abs_ts":1000,"first_abs_ts":1000,"drop":""})", false, true},
        WarnCase{"plus1_true", R"({"abs_ts":1000,"first_abs_ts":1000,"plus1":true})", true, true},
        WarnCase{"plus1_text", R"({"abs_ts":1000,"first_abs_ts":1000,"plus1":"true"})", false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(EventQuery, ClassifiesOnlyTheExactProcessCategory) {
    // A text detail is listed in neither mode once the rules for "Process" apply. Both files hold
    // this same line, whose own category is "Process", so the one hit shows that the category
    // asked for decides, not the one in the line.
    const std::string late = line(at(8, 0), R"("detail":"x")", "Process");
    write("process", late);
    write("Process", late);
    EXPECT_EQ(run(Query{.category = "process"}).size(), 1u);
    EXPECT_EQ(run(Query{.category = "Process"}).size(), 0u);
}

}  // namespace event_query_test
