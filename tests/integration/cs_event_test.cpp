// The configuration server's event list and HLS report, read from event files laid down before start.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_event_test {

namespace bj = boost::json;
using zeri::test::Orvane;

// A fixed winter day; the timestamps are made from the local clock, as the receiver files them.
constexpr const char* kDay = "20240115";

// Milliseconds since the epoch for a time on the kDay date, read in the machine's own time zone.
// tm_mon counts from 0, so 0 is January, which must stay in step with the "0115" in kDay.
std::uint64_t local_ms(int h, int m, int s = 0) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // A negative value makes mktime work out daylight saving itself; 0 or 1 would assert it either
    // way and could shift the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000;
}

// One JSON event without a line end. The detail is pasted in as raw JSON, and an empty one leaves
// the key out altogether. No sid is written, which is why the report shows it as null.
std::string process_line(std::uint64_t ts, std::string_view detail) {
    return fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"cam1","timestamp":{}{}}})",
                       ts, detail.empty() ? "" : fmt::format(R"(,"detail":{})", detail));
}

// A Play event at 09:00 that sets each listed key. It puts "event" before "category" and adds an
// unknown "x", so the list test can tell a rebuilt object from a copied line.
std::string play_start() {
    return fmt::format(R"({{"event":"Start","category":"Play","app":"live","stream":"cam1","timestamp":{},)"
                       R"("sid":"a1","remote_host":"10.1.1.1","local_host":"10.0.0.9","remote_port":50000,)"
                       R"("local_port":1935,"protocol":"RTMP","url":"rtmp://10.1.1.1/live/cam1","detail":{{"k":1}},"x":0}})",
                       local_ms(9, 0));
}

// A Play event at 15:00 with no hosts, ports, url or detail. The gaps serve two tests: the list
// must fill them with null, and the remote_host filter must cope without a value.
std::string play_stop() {
    return fmt::format(
        R"({{"category":"Play","event":"Stop","app":"live","stream":"cam1","timestamp":{},"sid":"b2","protocol":"hls"}})",
        local_ms(15, 0));
}

// All tests share one server and one set of files. They only send GET requests, so they do not
// depend on each other's order.
class CsEvent : public ::testing::Test {
protected:
    // Runs once, before the first test. The four whole Process lines are, in order, a 501 gap
    // between abs_ts and first_abs_ts, no gap, no detail, and plus1. The fifth is cut to 40
    // characters, right after the "HlsCutTs" value, so it has no closing brace and cannot parse.
    static void SetUpTestSuite() {
        // Process.txt: CRLF ends and a last line the receiver is still writing
        std::string process = process_line(local_ms(10, 0, 30), R"({"abs_ts":1000,"first_abs_ts":1501})") + "\r\n" +
                              process_line(local_ms(10, 5), R"({"abs_ts":1000,"first_abs_ts":1000})") + "\r\n" +
                              process_line(local_ms(12, 0), "") + "\r\n" +
                              process_line(local_ms(12, 0, 1), R"({"plus1":true,"abs_ts":1,"first_abs_ts":1})") +
                              "\r\n" + process_line(local_ms(13, 0), "").substr(0, 40);
        const std::string play = play_start() + "\n" + play_stop() + "\n";
        const std::string day = std::string("event/live/cam1/") + kDay + "/";
        // bait where a traversal or a loose date would land, so only the name checks keep them out
        const std::string bait = play + process_line(local_ms(11, 0), R"({"drop":"x"})") + "\n";
        zeri::test::OrvaneOptions opts;
        // Each bait path matches one bad name. Stream ".." turns event/live/../20240115 into
        // event/20240115, app ".." turns event/../cam1 into cam1, and category "a/b" lands on
        // a/b.txt inside the day. The 2024010 and 2024010x folders exist under exactly those
        // names.
        opts.files = {
            {day + "Process.txt", process},
            {day + "Play.txt", play},
            {std::string("event/my app/cam1/") + kDay + "/Play.txt", play},
            {std::string("event/") + kDay + "/Play.txt", bait},
            {std::string("event/") + kDay + "/Process.txt", bait},
            {std::string("cam1/") + kDay + "/Play.txt", bait},
            {std::string("cam1/") + kDay + "/Process.txt", bait},
            {day + "a/b.txt", bait},
            {"event/live/cam1/2024010/Play.txt", bait},
            {"event/live/cam1/2024010/Process.txt", bait},
            {"event/live/cam1/2024010x/Play.txt", bait},
            {"event/live/cam1/2024010x/Process.txt", bait},
        };
        orvane_ = new Orvane(std::move(opts));
    }
    static void TearDownTestSuite() {
        delete orvane_;
        orvane_ = nullptr;
    }

    static zeri::test::CurlResponse get(const std::string& path) { return orvane_->cs("GET", path); }

    // GET .../event with the given query; the list, after checking the envelope.
    static bj::array events(const std::string& app, const std::string& query) {
        // App and query go into the URL untouched, so callers must percent-encode them first.
        auto r = get("/v1/cs/apps/" + app + "/event?" + query);
        // EXPECT rather than ASSERT, because the fatal gtest macros only work in functions
        // returning void. After a failure the code still goes on to parse the body.
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
        auto v = bj::parse(r.body).as_object();
        // Boost.JSON objects keep insertion order, so this checks that "code" comes first in the
        // body text.
        EXPECT_EQ(v.begin()->key(), "code");
        EXPECT_EQ(v.at("code"), 200);
        return v.at("list").as_array();
    }

    // Keeps the order of the list, so comparing with a V checks the order of the events as well as
    // which ones came back.
    static std::vector<std::uint64_t> timestamps(const bj::array& list) {
        std::vector<std::uint64_t> out;
        // The parser stores a number of this size as a signed integer, so as_uint64 would throw
        // here; to_number converts it.
        for (const auto& e : list) out.push_back(e.at("timestamp").to_number<std::uint64_t>());
        return out;
    }

    // A query covering the whole of kDay. The extra text is appended as is, so it must bring its
    // own leading "&".
    static std::string whole_day(std::string_view category, std::string_view more = "") {
        return fmt::format("stream_name=cam1&category={}&date={}&start_time=00:00&end_time=23:59{}", category, kDay,
                           more);
    }

    static Orvane* orvane_;
};

Orvane* CsEvent::orvane_ = nullptr;

using V = std::vector<std::uint64_t>;

TEST_F(CsEvent, ListsEventsWithAllThirteenKeys) {
    auto list = events("live", whole_day("Play"));
    ASSERT_EQ(list.size(), 2u);
    // Compared as text, so key order counts: category comes before event, unlike in the file, and
    // "x" is gone.
    EXPECT_EQ(bj::serialize(list[0]),
              fmt::format(R"({{"category":"Play","event":"Start","app":"live","stream":"cam1","timestamp":{},)"
                          R"("sid":"a1","remote_host":"10.1.1.1","local_host":"10.0.0.9","remote_port":50000,)"
                          R"("local_port":1935,"protocol":"RTMP","url":"rtmp://10.1.1.1/live/cam1","detail":{{"k":1}}}})",
                          local_ms(9, 0)));
    // The keys missing from the stored line come back as null instead of being left out.
    EXPECT_EQ(bj::serialize(list[1]),
              fmt::format(R"({{"category":"Play","event":"Stop","app":"live","stream":"cam1","timestamp":{},)"
                          R"("sid":"b2","remote_host":null,"local_host":null,"remote_port":null,"local_port":null,)"
                          R"("protocol":"hls","url":null,"detail":null}})",
                          local_ms(15, 0)));
}

TEST_F(CsEvent, AppNameArrivesPercentDecoded) {
    // The folder on disk is "my app" with a real space, so two events are found only if %20 was
    // decoded.
    EXPECT_EQ(events("my%20app", whole_day("Play")).size(), 2u);
}

TEST_F(CsEvent, NarrowsByWindowAndFilters) {
    const auto start = local_ms(9, 0), stop = local_ms(15, 0);
    const std::string base = std::string("stream_name=cam1&category=Play&date=") + kDay;
    // The end of the window is inclusive: an event at exactly 09:00:00 is kept by end_time=09:00.
    EXPECT_EQ(timestamps(events("live", base + "&start_time=08:00&end_time=09:00")), V{start});
    EXPECT_EQ(timestamps(events("live", base + "&start_time=09:01&end_time=14:59")), V{});
    EXPECT_EQ(timestamps(events("live", whole_day("Play", "&sid=b2"))), V{stop});
    // An empty sid means no filter. The extra parentheses are needed because the preprocessor
    // would split the macro arguments at the comma inside the braces.
    EXPECT_EQ(timestamps(events("live", whole_day("Play", "&sid="))), (V{start, stop}));
    // The stored value is "RTMP", so the protocol match ignores case.
    EXPECT_EQ(timestamps(events("live", whole_day("Play", "&protocol=rtmp"))), V{start});
    // The stop event has no remote_host and passes this filter whatever address is asked for; the
    // next check shows the same with an address that matches nothing.
    EXPECT_EQ(timestamps(events("live", whole_day("Play", "&remote_host=10.1.1.1"))), (V{start, stop}));
    EXPECT_EQ(timestamps(events("live", whole_day("Play", "&remote_host=10.1.1.2"))), V{stop});
}

TEST_F(CsEvent, ProcessListsWarningsUnlessAskedForAll) {
    // 10:00:30 counts for its gap of 1501 - 1000 = 501 and 12:00:01 for plus1. The 10:05 line has
    // a gap of 0 and the 12:00 line has no detail, so neither is a warning.
    const V warn = {local_ms(10, 0, 30), local_ms(12, 0, 1)};
    EXPECT_EQ(timestamps(events("live", whole_day("Process"))), warn);
    EXPECT_EQ(timestamps(events("live", whole_day("Process", "&only_warn_log=true"))), warn);
    EXPECT_EQ(timestamps(events("live", whole_day("Process", "&only_warn_log=false"))),
              (V{local_ms(10, 0, 30), local_ms(10, 5), local_ms(12, 0), local_ms(12, 0, 1)}));
}

TEST_F(CsEvent, EventQueriesTheFrameworkRefuses) {
    // In order: stream_name missing, end_time missing, a flag that is not a boolean, and date
    // given twice.
    for (const auto& query : {
             std::string("category=Play&date=20240115&start_time=00:00&end_time=23:59"),
             std::string("stream_name=cam1&category=Play&date=20240115&start_time=00:00"),
             whole_day("Play", "&only_warn_log=yes"),
             whole_day("Play", "&date=20240115"),
         }) {
        auto r = get("/v1/cs/apps/live/event?" + query);
        EXPECT_EQ(r.status, 400) << query;
        // These refusals must not carry the JSON envelope that the event list uses.
        EXPECT_FALSE(r.body.starts_with("{")) << r.body;
    }
}

TEST_F(CsEvent, EventNamesThatReachNoFileGiveAnEmptyList) {
    struct Case {
        const char* app;
        std::string query;
    };
    const std::string times = "&start_time=00:00&end_time=23:59";
    // Most of these would find bait if the name were used as given, so an empty list shows the
    // name was turned down. "nope" and 20240116 are well formed but have no files.
    for (const auto& c : std::vector<Case>{
             {"nope", whole_day("Play")},
             {"..", whole_day("Play")},
             {"%2E%2E", whole_day("Play")},
             {"live", std::string("stream_name=..&category=Play&date=") + kDay + times},
             {"live", std::string("stream_name=%2E%2E&category=Play&date=") + kDay + times},
             {"live", whole_day("a%2Fb")},
             {"live", whole_day("..")},
             {"live", "stream_name=cam1&category=Play&date=2024010" + times},
             {"live", "stream_name=cam1&category=Play&date=2024010x" + times},
             {"live", "stream_name=cam1&category=Play&date=20240116" + times},
         }) {
        auto r = get(std::string("/v1/cs/apps/") + c.app + "/event?" + c.query);
        EXPECT_EQ(r.status, 200) << c.app << " " << c.query;
        EXPECT_EQ(r.body, R"({"code":200,"list":[]})") << c.app << " " << c.query;
    }
}

TEST_F(CsEvent, ReportOfTheDay) {
    auto r = get(std::string("/v1/cs/apps/live/eventReport?stream_name=cam1&category=Process&date=") + kDay);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    auto v = bj::parse(r.body).as_object();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.begin()->key(), "code");
    EXPECT_EQ(v.at("code"), 200);
    const auto& report = v.at("report").as_object();
    // Five lines were laid down; the cut one is not counted.
    EXPECT_EQ(report.at("segmentCount"), 4);
    // Compared as JSON values, so key order does not matter here, but the set of keys does: sid is
    // present as null, and the host, port, protocol and url keys of the event list must be absent.
    EXPECT_EQ(report.at("firstSegment"),
              bj::parse(fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"cam1",)"
                                    R"("timestamp":{},"sid":null,"detail":{{"abs_ts":1000,"first_abs_ts":1501}}}})",
                                    local_ms(10, 0, 30))));
    EXPECT_EQ(report.at("lastSegment").at("timestamp"), local_ms(12, 0, 1));
    EXPECT_EQ(timestamps(report.at("delayList").as_array()), V{local_ms(10, 0, 30)});
    EXPECT_EQ(timestamps(report.at("plus1List").as_array()), V{local_ms(12, 0, 1)});
    // Lists with nothing in them must still be present as empty arrays, since at() throws on a
    // missing key.
    for (const char* name : {"sub10sList", "dropList", "aheadList"})
        EXPECT_TRUE(report.at(name).as_array().empty()) << name;
}

TEST_F(CsEvent, ReportRefusals) {
    const std::string not_process = R"({"code":500,"messge":"only Process category support HLS report"})";
    const std::string no_report = R"({"code":404,"messge":"can not generate HLS report for this stream"})";
    struct Case {
        const char* app;
        std::string query;
        long status;
        std::string body;
    };
    // The category is matched exactly, case included, and gives 500 for "process" and "a/b" alike.
    // With the right category, a bad name and a day without files give the same 404.
    for (const auto& c : std::vector<Case>{
             {"live", "stream_name=cam1&category=Playback&date=20240115", 500, not_process},
             {"live", "stream_name=cam1&category=process&date=20240115", 500, not_process},
             {"live", "stream_name=cam1&category=a%2Fb&date=20240115", 500, not_process},
             {"nope", "stream_name=cam1&category=Process&date=20240115", 404, no_report},
             {"..", "stream_name=cam1&category=Process&date=20240115", 404, no_report},
             {"live", "stream_name=..&category=Process&date=20240115", 404, no_report},
             {"live", "stream_name=cam1&category=Process&date=2024010", 404, no_report},
             {"live", "stream_name=cam1&category=Process&date=2024010x", 404, no_report},
             {"live", "stream_name=cam1&category=Process&date=20240116", 404, no_report},
         }) {
        auto r = get(std::string("/v1/cs/apps/") + c.app + "/eventReport?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.app << " " << c.query;
        // The whole body is compared as text, so spelling, spacing and key order are all part of
        // what clients get.
        EXPECT_EQ(r.body, c.body) << c.app << " " << c.query;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    }
    // The first query lacks the date and the second repeats the category; both get a 400 without a
    // JSON body, as for the event list.
    for (const auto& query : {std::string("stream_name=cam1&category=Process"),
                              std::string("stream_name=cam1&category=Process&date=20240115&category=Process")}) {
        auto r = get("/v1/cs/apps/live/eventReport?" + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_FALSE(r.body.starts_with("{")) << r.body;
    }
}

}  // namespace cs_event_test
