// Application status normalisation and the playback day record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "rs/app/statistic.h"

// Named, not anonymous: the test files are compiled in batches.
namespace statistic_test {

namespace st = zeri::rs::app;
namespace ps = zeri::rs::app;
using zeri::json::compact;

constexpr const char* kZeroStreams =
    R"("streams":{"RtmpPush":0,"RtmpSource":0,"RtspSource":0,"UdpSource":0,"SrtSource":0})";
constexpr const char* kZeroPlaybacks = R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0})";
constexpr const char* kZeroForwards = R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0})";

TEST(AppStatus, ZeroStatusHasAllTwelveCounters) {
    EXPECT_EQ(compact(st::zero_status()),
              std::string("{") + kZeroStreams + "," + kZeroPlaybacks + "," + kZeroForwards + "}");
}

TEST(AppStatus, NormalisesInPlaceAndAppendsWhatIsMissing) {
    struct Row {
        const char* name;
        const char* answer;
        std::optional<std::string> data;  // nullopt: refused
    };
    const std::string full_streams =
        R"("streams":{"RtmpPush":1,"RtmpSource":2,"RtspSource":3,"UdpSource":4,"SrtSource":5})";
    const std::string full_playbacks = R"("playbacks":{"RtmpPlay":6,"HlsPlay":7,"HttpFlvPlay":8,"RtspPlay":9})";
    const std::string full_forwards = R"("forwards":{"RtmpForward":10,"UdpForward":11,"SrtForward":18446744073709551615})";
    const std::string full = "{" + full_streams + ",\"extra\":[1]," + full_playbacks + "," + full_forwards + "}";
    for (const Row& r : std::initializer_list<Row>{
             {"unchanged with extra keys", nullptr, full},
             {"missing RtspSource appended last",
              R"({"data":{"streams":{"RtmpPush":1,"RtmpSource":2,"UdpSource":4,"SrtSource":5},"playbacks":{},"forwards":{}}})",
              R"({"streams":{"RtmpPush":1,"RtmpSource":2,"UdpSource":4,"SrtSource":5,"RtspSource":0},)"
              R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0},)"
              R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}})"},
             {"bad values zeroed in place",
              R"({"data":{"streams":{"SrtSource":3.0,"UdpSource":"3","RtspSource":-1,"RtmpSource":null,"RtmpPush":1e2,"x":true},)"
              R"("playbacks":{"RtmpPlay":[],"HlsPlay":{},"HttpFlvPlay":false,"RtspPlay":18446744073709551616},"forwards":{"SrtForward":0}}})",
              R"({"streams":{"SrtSource":0,"UdpSource":0,"RtspSource":0,"RtmpSource":0,"RtmpPush":0,"x":true},)"
              R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0},)"
              R"("forwards":{"SrtForward":0,"RtmpForward":0,"UdpForward":0}})"},
             {"missing forwards group appended",
              R"({"data":{"playbacks":{},"streams":{},"z":1}})",
              R"({"playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0},)"
              R"("streams":{"RtmpPush":0,"RtmpSource":0,"RtspSource":0,"UdpSource":0,"SrtSource":0},"z":1,)"
              R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}})"},
             {"null group made anew last",
              R"({"data":{"streams":null,"playbacks":{},"forwards":{}}})",
              std::string("{") + kZeroPlaybacks + "," + kZeroForwards + "," + kZeroStreams + "}"},
             {"null answer", "null", std::string("{") + kZeroStreams + "," + kZeroPlaybacks + "," + kZeroForwards + "}"},
             {"null data", R"({"code":200,"data":null})",
              std::string("{") + kZeroStreams + "," + kZeroPlaybacks + "," + kZeroForwards + "}"},
             {"no data", R"({"code":200})",
              std::string("{") + kZeroStreams + "," + kZeroPlaybacks + "," + kZeroForwards + "}"},
             {"answer an array", "[1]", std::nullopt},
             {"answer a number", "3", std::nullopt},
             {"data a text", R"({"data":"x"})", std::nullopt},
             {"group an array", R"({"data":{"forwards":[]}})", std::nullopt},
         }) {
        const std::string answer = r.answer ? r.answer : "{\"code\":200,\"data\":" + full + "}";
        auto parsed = zeri::json::parse(answer);
        ASSERT_TRUE(parsed) << r.name;
        auto data = st::normalize_status(std::move(*parsed));
        if (!r.data) {
            EXPECT_FALSE(data) << r.name;
            continue;
        }
        ASSERT_TRUE(data) << r.name;
        EXPECT_EQ(compact(*data), *r.data) << r.name;
    }
}

TEST(PlaybackStatistic, U32Decimal) {
    struct Row {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    for (const Row& r : std::initializer_list<Row>{{"20240115", 20240115u},
                                                   {"+20240115", 20240115u},
                                                   {"0", 0u},
                                                   {"00042", 42u},
                                                   {"4294967295", 4294967295u},
                                                   {"4294967296", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"+", std::nullopt},
                                                   {"++1", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {" 1", std::nullopt},
                                                   {"2024-01-15", std::nullopt},
                                                   {"1e3", std::nullopt}})
        EXPECT_EQ(ps::parse_u32_decimal(r.text), r.value) << r.text;
}

TEST(PlaybackStatistic, LinesThatAreNotEvents) {
    for (const char* line : {
             R"({"event":"Accept","timestamp":"1","protocol":"HLS","sid":"a","remote_host":"h"})",
             R"({"event":"Accept","timestamp":1,"protocol":"HLS","remote_host":"h"})",
             R"({"event":"Accept","timestamp":-1,"protocol":"HLS","sid":"a","remote_host":"h"})",
             R"({"event":"Accept","timestamp":1,"protocol":"HLS","sid":"a","remote_host":"h","duration":65536})",
             R"({"event":"Accept","timestamp":1,"protocol":"HLS","sid":"a","sid":"b","remote_host":"h"})",
             R"({"event":"Accept","timestamp":1,"protocol":"HLS","sid":"a","remote_host":"h"} x)",
             "", "not json",
         })
        EXPECT_FALSE(ps::read_event(line)) << line;
    auto e = ps::read_event(R"({"event":"Accept","timestamp":1,"protocol":"HLS","sid":"a","remote_host":"h","x":1,"duration":null})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->duration, std::nullopt);
}

ps::EventObj open(std::string sid, std::uint64_t ms, std::string protocol = "HLS", std::string host = "10.0.0.1") {
    return {.event = "Accept", .timestamp = ms, .protocol = std::move(protocol), .sid = std::move(sid),
            .remote_host = std::move(host)};
}
ps::EventObj close(std::string sid, std::uint64_t ms, std::string host = "10.0.0.1") {
    return {.event = "SessionDestory", .timestamp = ms, .protocol = "HLS", .sid = std::move(sid),
            .remote_host = std::move(host)};
}

std::string event_json(const ps::EventObj& e, std::optional<std::uint64_t> duration) {
    auto copy = e;
    copy.duration = duration;
    return compact(zeri::json::write_record(copy));
}

TEST(PlaybackStatistic, OnePairedSession) {
    const auto o = open("s1", 1000);
    EXPECT_EQ(compact(ps::day_record("20240115", {o, close("s1", 62999)})),
              R"({"day":"20240115","hls":1,"flv":0,"rtmp":0,"total_count":1,"total_duration":61,)"
              R"("average_duration":61,"top10":[)" + event_json(o, 61) + R"(],"bottom10":[)" + event_json(o, 61) +
                  R"(],"iptop10":[{"remote_host":"10.0.0.1","total_count":1,"hls_count":1,"flv_count":0,"rtmp_count":0}]})");
}

TEST(PlaybackStatistic, UnpairedAndEmptyDays) {
    const auto o = open("s1", 1000, "FLV", "h");
    EXPECT_EQ(compact(ps::day_record("1", {o, close("other", 5000)})),
              R"({"day":"1","hls":0,"flv":0,"rtmp":0,"total_count":0,"total_duration":0,"average_duration":0,)"
              R"("top10":[)" + event_json(o, std::nullopt) + R"(],"bottom10":[)" + event_json(o, std::nullopt) +
                  R"(],"iptop10":[{"remote_host":"h","total_count":1,"hls_count":0,"flv_count":0,"rtmp_count":0}]})");
    EXPECT_EQ(compact(ps::day_record("2", {close("s", 1), {.event = "Play", .sid = "s"}})),
              R"({"day":"2","hls":0,"flv":0,"rtmp":0,"total_count":0,"total_duration":0,"average_duration":0,)"
              R"("top10":[],"bottom10":[],"iptop10":[]})");
}

TEST(PlaybackStatistic, PairingEdges) {
    // two closes of one session: both consumed, the later one sets the length
    auto rec = ps::day_record("d", {open("s", 0), close("s", 10'000), open("s", 20'000), close("s", 30'500)});
    EXPECT_EQ(rec["total_count"], 2);
    EXPECT_EQ(rec["total_duration"], 40);
    EXPECT_EQ(rec["average_duration"], 20);
    // the second opening found no close left and sorts as the shortest
    EXPECT_EQ(compact(rec["bottom10"]), "[" + event_json(open("s", 20'000), std::nullopt) + "," +
                                            event_json(open("s", 0), 30) + "]");
    EXPECT_EQ(compact(rec["top10"]), "[" + event_json(open("s", 0), 30) + "," +
                                         event_json(open("s", 20'000), std::nullopt) + "]");

    // a close before its opening is a session of no length, not a wrapped one
    rec = ps::day_record("d", {open("s", 50'000), close("s", 1'000)});
    EXPECT_EQ(rec["total_count"], 1);
    EXPECT_EQ(rec["total_duration"], 0);

    // long sessions keep their length
    rec = ps::day_record("d", {open("s", 0), close("s", 70'000'999), open("t", 0), close("t", 65'536'000)});
    EXPECT_EQ(rec["total_duration"], 70'000 + 65'536);
    EXPECT_EQ(rec["top10"].as_array()[0].at("duration"), 70'000);
}

TEST(PlaybackStatistic, HostCountsEveryOpening) {
    for (const auto& [first, second] : {std::pair{"RTSP", "HLS"}, std::pair{"HLS", "RTSP"}}) {
        auto rec = ps::day_record("d", {open("a", 0, first, "h"), close("a", 1000, "h"), open("b", 0, second, "h"),
                                        close("b", 2000, "h"), open("c", 0, "rtmp", "g")});
        EXPECT_EQ(compact(rec["iptop10"]),
                  R"([{"remote_host":"h","total_count":2,"hls_count":1,"flv_count":0,"rtmp_count":0},)"
                  R"({"remote_host":"g","total_count":1,"hls_count":0,"flv_count":0,"rtmp_count":1}])")
            << first;
        EXPECT_EQ(rec["hls"], 1);
        EXPECT_EQ(rec["rtmp"], 1);
    }
    auto rec = ps::day_record("d", {open("a", 0, "hls"), open("b", 0, "HttpFlv"), open("c", 0, "FLV")});
    EXPECT_EQ(rec["hls"], 1);
    EXPECT_EQ(rec["flv"], 1);
    EXPECT_EQ(rec["top10"].as_array().size(), 3u);
}

TEST(PlaybackStatistic, TopAndBottomTen) {
    std::vector<ps::EventObj> events;
    for (int i = 0; i < 12; ++i) {
        // lengths 12, 1, 11, 2, ... so file order differs from length order
        const std::uint64_t seconds = i % 2 == 0 ? 12 - i / 2 : 1 + i / 2;
        events.push_back(open("s" + std::to_string(i), 0));
        events.push_back(close("s" + std::to_string(i), seconds * 1000));
    }
    auto rec = ps::day_record("d", events);
    std::vector<std::int64_t> bottom, top;
    for (const auto& e : rec["bottom10"].as_array()) bottom.push_back(e.at("duration").to_number<std::int64_t>());
    for (const auto& e : rec["top10"].as_array()) top.push_back(e.at("duration").to_number<std::int64_t>());
    EXPECT_EQ(bottom, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(top, (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));

    // equal lengths: bottom in file order, top reversed
    rec = ps::day_record("d", {open("a", 0), close("a", 5000), open("b", 0), close("b", 5000), open("c", 0),
                               close("c", 5000)});
    std::string bottom_sids, top_sids;
    for (const auto& e : rec["bottom10"].as_array()) bottom_sids += e.at("sid").as_string().c_str();
    for (const auto& e : rec["top10"].as_array()) top_sids += e.at("sid").as_string().c_str();
    EXPECT_EQ(bottom_sids, "abc");
    EXPECT_EQ(top_sids, "cba");
}

}  // namespace statistic_test
