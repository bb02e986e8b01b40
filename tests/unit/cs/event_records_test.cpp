// Reading one event line into the event list's and the HLS report's records, and writing them back.
#include "cs/app/event_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named, not anonymous: the test files are compiled in batches.
namespace event_records_test {

namespace bj = boost::json;
using zeri::cs::app::EventObj;
using ReportObj = zeri::cs::app::ReportEventObj;

const std::vector<std::string> kEventKeys = {"category",    "event",      "app",        "stream",   "timestamp",
                                             "sid",         "remote_host", "local_host", "remote_port", "local_port",
                                             "protocol",    "url",        "detail"};

std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

// A line with the required keys and `extra` members spliced in after them.
std::string line_with(std::string_view extra) {
    std::string s = R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":1000)";
    if (!extra.empty()) s += "," + std::string(extra);
    return s + "}";
}

bj::value written(std::string_view line) {
    auto e = zeri::cs::app::read_event(line);
    EXPECT_TRUE(e) << line;
    return e ? zeri::json::write_record(*e) : bj::value();
}

TEST(EventLine, WritesAllThirteenKeysInOrderWithNullForAbsent) {
    auto v = written(line_with(""));
    EXPECT_EQ(keys_of(v), kEventKeys);
    EXPECT_EQ(v, bj::parse(R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":1000,
        "sid":null,"remote_host":null,"local_host":null,"remote_port":null,"local_port":null,
        "protocol":null,"url":null,"detail":null})"));
}

TEST(EventLine, KeepsEveryValueAndTheKeyOrderOfDetail) {
    // keys in another order than the record's, plus one the record does not name
    auto v = written(R"({"detail":{"z":1,"a":[true,null]},"url":"rtmp://h/live/s","protocol":"rtmp",
        "local_port":0,"remote_port":65535,"local_host":"10.0.0.1","remote_host":"10.0.0.2","sid":"x",
        "timestamp":18446744073709551615,"stream":"s","app":"live","event":"Start","category":"Play","more":{}})");
    EXPECT_EQ(keys_of(v), kEventKeys);
    EXPECT_EQ(bj::serialize(v),
              R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":18446744073709551615,)"
              R"("sid":"x","remote_host":"10.0.0.2","local_host":"10.0.0.1","remote_port":65535,"local_port":0,)"
              R"("protocol":"rtmp","url":"rtmp://h/live/s","detail":{"z":1,"a":[true,null]}})");
}

// Each optional key: given, null and of the wrong type.
struct OptionalCase {
    const char* key;
    const char* value;     // JSON text of the value in the line
    const char* expected;  // JSON text written back, or nullptr when the line does not read
};

class EventLineOptional : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(EventLineOptional, ReadsValueNullOrRefusesTheLine) {
    const auto& c = GetParam();
    auto line = line_with(fmt::format(R"("{}":{})", c.key, c.value));
    auto e = zeri::cs::app::read_event(line);
    if (!c.expected) {
        EXPECT_FALSE(e) << line;
        return;
    }
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(zeri::json::write_record(*e).at(c.key), bj::parse(c.expected)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EventLineOptional,
    ::testing::Values(
        OptionalCase{"sid", R"("a")", R"("a")"}, OptionalCase{"sid", "null", "null"},
        OptionalCase{"sid", "5", nullptr},
        OptionalCase{"remote_host", R"("h")", R"("h")"}, OptionalCase{"remote_host", "null", "null"},
        OptionalCase{"remote_host", "[]", nullptr},
        OptionalCase{"local_host", R"("h")", R"("h")"}, OptionalCase{"local_host", "null", "null"},
        OptionalCase{"local_host", "false", nullptr},
        OptionalCase{"remote_port", "1935", "1935"}, OptionalCase{"remote_port", "null", "null"},
        OptionalCase{"remote_port", "65536", nullptr}, OptionalCase{"remote_port", "-1", nullptr},
        OptionalCase{"remote_port", R"("80")", nullptr}, OptionalCase{"remote_port", "80.0", nullptr},
        OptionalCase{"local_port", "0", "0"}, OptionalCase{"local_port", "null", "null"},
        OptionalCase{"local_port", "70000", nullptr},
        OptionalCase{"protocol", R"("hls")", R"("hls")"}, OptionalCase{"protocol", "null", "null"},
        OptionalCase{"protocol", "{}", nullptr},
        OptionalCase{"url", R"("rtmp://h")", R"("rtmp://h")"}, OptionalCase{"url", "null", "null"},
        OptionalCase{"url", "true", nullptr},
        // detail takes any value; null reads as absent and writes as null
        OptionalCase{"detail", R"("text")", R"("text")"}, OptionalCase{"detail", "[1,2]", "[1,2]"},
        OptionalCase{"detail", "null", "null"}, OptionalCase{"detail", "-1.5", "-1.5"}),
    [](const auto& p) {
        std::string name = std::string(p.param.key) + "_" + std::to_string(p.index);
        return name;
    });

TEST(EventLine, RefusesLinesThatAreNoEvent) {
    const std::vector<std::string> bad = {
        "",
        "   ",
        "[]",
        "not json",
        R"({"event":"Start","app":"live","stream":"s","timestamp":1})",              // no category
        R"({"category":"Play","app":"live","stream":"s","timestamp":1})",           // no event
        R"({"category":"Play","event":"Start","stream":"s","timestamp":1})",        // no app
        R"({"category":"Play","event":"Start","app":"live","timestamp":1})",        // no stream
        R"({"category":"Play","event":"Start","app":"live","stream":"s"})",         // no timestamp
        line_with(R"("category":"Play")"),                                          // a key twice
        R"({"category":null,"event":"Start","app":"live","stream":"s","timestamp":1})",
        R"({"category":1,"event":"Start","app":"live","stream":"s","timestamp":1})",
        R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":"1"})",
        R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":-1})",
        R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":1.5})",
        R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":1e3})",
        R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":18446744073709551616})",
        line_with("") + " x",                                                        // text after the object
        line_with("") + "{}",
        line_with("").substr(0, 40),                                                 // a half-written line
    };
    for (const auto& line : bad) EXPECT_FALSE(zeri::cs::app::read_event(line)) << line;
    // blanks around the object are fine
    EXPECT_TRUE(zeri::cs::app::read_event(" \t" + line_with("") + " \r"));
}

TEST(ReportLine, ReadsSevenKeysAndIgnoresTheRest) {
    // the report record does not name the ports, so a port the event list refuses is no matter here
    auto line = line_with(R"("remote_port":70000,"detail":{"plus1":true},"url":5)");
    EXPECT_FALSE(zeri::cs::app::read_event(line));
    auto e = zeri::cs::app::read_report_event(line);
    ASSERT_TRUE(e);
    auto v = zeri::json::write_record(*e);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"category", "event", "app", "stream", "timestamp", "sid", "detail"}));
    EXPECT_EQ(v, bj::parse(R"({"category":"Play","event":"Start","app":"live","stream":"s","timestamp":1000,
        "sid":null,"detail":{"plus1":true}})"));

    EXPECT_FALSE(zeri::cs::app::read_report_event(line_with(R"("sid":1)")));
    EXPECT_FALSE(zeri::cs::app::read_report_event(R"({"category":"Process","event":"HlsCutTs","stream":"s","timestamp":1})"));
}

}  // namespace event_records_test
