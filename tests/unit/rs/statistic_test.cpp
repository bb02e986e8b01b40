// Application status normalisation and the playback day record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/memory_share.h"
#include "core/page_arena.h"
#include "rs/app/statistic.h"
#include "support/process.h"
#include "util/text.h"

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

// The text of a day's record as the statistics write it, made `items` items and about `bytes` of
// their texts a step.
std::string record_text(std::string_view day, const std::vector<ps::EventObj>& events, std::size_t items,
                        std::size_t bytes = SIZE_MAX) {
    zeri::core::MemoryShare share(SIZE_MAX);
    const auto claim = share.ask(0);
    ps::DayTotals totals{std::string(day), claim};
    for (const auto& e : events) totals.add(e);
    zeri::core::PageText text(claim);
    while (!totals.step(text, items, bytes)) {
    }
    return text.to_string();
}

// The same record read back, made one item a step: every step's edge falls somewhere in it.
boost::json::object day_record(std::string_view day, const std::vector<ps::EventObj>& events) {
    const std::string text = record_text(day, events, 1);
    auto value = zeri::json::parse_strict(text);
    EXPECT_TRUE(value && value->is_object() && compact(*value) == text) << text;
    return value && value->is_object() ? value->as_object() : boost::json::object{};
}

TEST(PlaybackStatistic, OnePairedSession) {
    const auto o = open("s1", 1000);
    EXPECT_EQ(compact(day_record("20240115", {o, close("s1", 62999)})),
              R"({"day":"20240115","hls":1,"flv":0,"rtmp":0,"total_count":1,"total_duration":61,)"
              R"("average_duration":61,"top10":[)" + event_json(o, 61) + R"(],"bottom10":[)" + event_json(o, 61) +
                  R"(],"iptop10":[{"remote_host":"10.0.0.1","total_count":1,"hls_count":1,"flv_count":0,"rtmp_count":0}]})");
}

TEST(PlaybackStatistic, UnpairedAndEmptyDays) {
    const auto o = open("s1", 1000, "FLV", "h");
    EXPECT_EQ(compact(day_record("1", {o, close("other", 5000)})),
              R"({"day":"1","hls":0,"flv":0,"rtmp":0,"total_count":0,"total_duration":0,"average_duration":0,)"
              R"("top10":[)" + event_json(o, std::nullopt) + R"(],"bottom10":[)" + event_json(o, std::nullopt) +
                  R"(],"iptop10":[{"remote_host":"h","total_count":1,"hls_count":0,"flv_count":0,"rtmp_count":0}]})");
    EXPECT_EQ(compact(day_record("2", {close("s", 1), {.event = "Play", .sid = "s"}})),
              R"({"day":"2","hls":0,"flv":0,"rtmp":0,"total_count":0,"total_duration":0,"average_duration":0,)"
              R"("top10":[],"bottom10":[],"iptop10":[]})");
}

TEST(PlaybackStatistic, PairingEdges) {
    // two closes of one session: both consumed, the later one sets the length
    auto rec = day_record("d", {open("s", 0), close("s", 10'000), open("s", 20'000), close("s", 30'500)});
    EXPECT_EQ(rec["total_count"], 2);
    EXPECT_EQ(rec["total_duration"], 40);
    EXPECT_EQ(rec["average_duration"], 20);
    // the second opening found no close left and sorts as the shortest
    EXPECT_EQ(compact(rec["bottom10"]), "[" + event_json(open("s", 20'000), std::nullopt) + "," +
                                            event_json(open("s", 0), 30) + "]");
    EXPECT_EQ(compact(rec["top10"]), "[" + event_json(open("s", 0), 30) + "," +
                                         event_json(open("s", 20'000), std::nullopt) + "]");

    // a close before its opening is a session of no length, not a wrapped one
    rec = day_record("d", {open("s", 50'000), close("s", 1'000)});
    EXPECT_EQ(rec["total_count"], 1);
    EXPECT_EQ(rec["total_duration"], 0);

    // long sessions keep their length
    rec = day_record("d", {open("s", 0), close("s", 70'000'999), open("t", 0), close("t", 65'536'000)});
    EXPECT_EQ(rec["total_duration"], 70'000 + 65'536);
    EXPECT_EQ(rec["top10"].as_array()[0].at("duration"), 70'000);
}

TEST(PlaybackStatistic, HostCountsEveryOpening) {
    for (const auto& [first, second] : {std::pair{"RTSP", "HLS"}, std::pair{"HLS", "RTSP"}}) {
        auto rec = day_record("d", {open("a", 0, first, "h"), close("a", 1000, "h"), open("b", 0, second, "h"),
                                        close("b", 2000, "h"), open("c", 0, "rtmp", "g")});
        EXPECT_EQ(compact(rec["iptop10"]),
                  R"([{"remote_host":"h","total_count":2,"hls_count":1,"flv_count":0,"rtmp_count":0},)"
                  R"({"remote_host":"g","total_count":1,"hls_count":0,"flv_count":0,"rtmp_count":1}])")
            << first;
        EXPECT_EQ(rec["hls"], 1);
        EXPECT_EQ(rec["rtmp"], 1);
    }
    auto rec = day_record("d", {open("a", 0, "hls"), open("b", 0, "HttpFlv"), open("c", 0, "FLV")});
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
    auto rec = day_record("d", events);
    std::vector<std::int64_t> bottom, top;
    for (const auto& e : rec["bottom10"].as_array()) bottom.push_back(e.at("duration").to_number<std::int64_t>());
    for (const auto& e : rec["top10"].as_array()) top.push_back(e.at("duration").to_number<std::int64_t>());
    EXPECT_EQ(bottom, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(top, (std::vector<std::int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));

    // equal lengths: bottom in file order, top reversed
    rec = day_record("d", {open("a", 0), close("a", 5000), open("b", 0), close("b", 5000), open("c", 0),
                               close("c", 5000)});
    std::string bottom_sids, top_sids;
    for (const auto& e : rec["bottom10"].as_array()) bottom_sids += e.at("sid").as_string().c_str();
    for (const auto& e : rec["top10"].as_array()) top_sids += e.at("sid").as_string().c_str();
    EXPECT_EQ(bottom_sids, "abc");
    EXPECT_EQ(top_sids, "cba");
}

// The record as it was once made in one go: every opening paired, then all of them sorted by
// length and the hosts by count. The stepped record must be the same bytes.
boost::json::object whole_day_record(std::string_view day, const std::vector<ps::EventObj>& events) {
    enum class Protocol { Hls, Flv, Rtmp, Other };
    const auto protocol_of = [](std::string_view word) {
        const auto up = zeri::util::to_upper(word);
        if (up == "HLS") return Protocol::Hls;
        if (up == "HTTPFLV") return Protocol::Flv;
        if (up == "RTMP") return Protocol::Rtmp;
        return Protocol::Other;
    };
    std::vector<ps::EventObj> opens;
    std::unordered_map<std::string, std::vector<std::uint64_t>> closes;
    for (const auto& e : events) {
        if (e.event == "Accept") opens.push_back(e);
        else if (e.event == "SessionDestory") closes[e.sid].push_back(e.timestamp);
    }
    std::uint64_t hls = 0, flv = 0, rtmp = 0, total_count = 0, total_duration = 0;
    std::vector<ps::IpPlaybackObj> hosts;
    std::unordered_map<std::string, std::size_t> host_index;
    for (auto& open : opens) {
        const auto protocol = protocol_of(open.protocol);
        if (protocol == Protocol::Hls) ++hls;
        if (protocol == Protocol::Flv) ++flv;
        if (protocol == Protocol::Rtmp) ++rtmp;
        if (auto it = closes.find(open.sid); it != closes.end()) {
            for (const auto closed_at : it->second) {
                const std::uint64_t seconds = closed_at >= open.timestamp ? (closed_at - open.timestamp) / 1000 : 0;
                ++total_count;
                total_duration += seconds;
                open.duration = seconds;
            }
            closes.erase(it);
        }
        auto [slot, added] = host_index.try_emplace(open.remote_host, hosts.size());
        if (added) hosts.push_back(ps::IpPlaybackObj{.remote_host = open.remote_host});
        auto& host = hosts[slot->second];
        ++host.total_count;
        if (protocol == Protocol::Hls) ++host.hls_count;
        if (protocol == Protocol::Flv) ++host.flv_count;
        if (protocol == Protocol::Rtmp) ++host.rtmp_count;
    }
    std::stable_sort(opens.begin(), opens.end(), [](const ps::EventObj& a, const ps::EventObj& b) { return a.duration < b.duration; });
    const auto listed = static_cast<std::ptrdiff_t>(std::min<std::size_t>(opens.size(), 10));
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const ps::IpPlaybackObj& a, const ps::IpPlaybackObj& b) { return a.total_count > b.total_count; });
    const auto records = [](auto first, auto last) {
        boost::json::array out;
        for (; first != last; ++first) out.push_back(zeri::json::write_record(*first));
        return out;
    };
    boost::json::object day_json;
    day_json["day"] = day;
    day_json["hls"] = hls;
    day_json["flv"] = flv;
    day_json["rtmp"] = rtmp;
    day_json["total_count"] = total_count;
    day_json["total_duration"] = total_duration;
    day_json["average_duration"] = total_count == 0 ? 0 : total_duration / total_count;
    day_json["top10"] = records(opens.rbegin(), opens.rbegin() + listed);
    day_json["bottom10"] = records(opens.begin(), opens.begin() + listed);
    day_json["iptop10"] = records(hosts.begin(), hosts.end());
    return day_json;
}

// Randomised days, each made with step budgets from one item up to all at once, against the record
// made in one go. The days are thick with ties (lengths of a few seconds, hosts of equal counts),
// sessions opened and closed again under one id, closes stamped before their opening, closes of
// nobody, openings never closed, lengths the lines bring and other events, with openings from
// none to thousands.
TEST(PlaybackStatistic, SteppedRecordsAreTheRecordsMadeInOneGo) {
    struct Row {
        const char* name;
        std::size_t events;
        std::size_t sids;   // ids drawn from
        std::size_t hosts;  // hosts drawn from
        std::uint64_t span_ms;  // stamps drawn from [0, span_ms)
        unsigned opens, closes, others;  // weights of the kinds of event
    };
    const Row rows[] = {
        {"nothing", 0, 1, 1, 1, 1, 1, 1},
        {"only closes and others", 40, 10, 3, 10'000, 0, 3, 1},
        {"a few openings, all unclosed", 7, 7, 2, 10'000, 1, 0, 0},
        {"ten openings", 10, 10, 3, 5'000, 1, 0, 0},
        {"under twenty sessions", 30, 15, 4, 8'000, 1, 1, 0},
        {"a few dozen, ids reused", 80, 12, 5, 6'000, 3, 3, 1},
        {"hundreds, one host", 600, 200, 1, 30'000, 2, 2, 1},
        {"hundreds, a host each", 600, 400, 100'000, 30'000, 2, 2, 0},
        {"thousands, lengths of a few seconds", 5000, 1500, 40, 4'000, 3, 2, 1},
        {"thousands, many ties of host counts", 5000, 3000, 700, 600'000, 1, 1, 0},
    };
    const char* const protocols[] = {"HLS", "hls", "HttpFlv", "HTTPFLV", "rtmp", "RTSP", "FLV", "hl\u017f", ""};
    const char* const days[] = {"20240115", "+2024", "d\"\\\x01"};
    for (const Row& row : rows) {
        for (std::uint32_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(fmt::format("{}, seed {}", row.name, seed));
            std::mt19937 rng(seed);
            const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
            std::vector<ps::EventObj> events;
            for (std::size_t i = 0; i < row.events; ++i) {
                const auto kind = std::discrete_distribution<int>({double(row.opens), double(row.closes), double(row.others)})(rng);
                const std::size_t host = pick(row.hosts);
                events.push_back({.event = kind == 0 ? "Accept" : kind == 1 ? "SessionDestory" : "Play",
                                  .timestamp = std::uniform_int_distribution<std::uint64_t>(0, row.span_ms - 1)(rng),
                                  .protocol = protocols[pick(std::size(protocols))],
                                  .sid = fmt::format("s{}", pick(row.sids)),
                                  // a few hosts need escaping
                                  .remote_host = host % 97 == 3 ? fmt::format("h\"{}\\\n", host) : fmt::format("10.0.{}", host)});
                // a line may bring a length of its own, which stays when no close pairs with it
                if (pick(5) == 0) events.back().duration = pick(20);
            }
            const char* day = days[seed % std::size(days)];
            const std::string whole = compact(whole_day_record(day, events));
            for (const std::size_t budget : {1, 2, 3, 10, 17, 1 << 20}) {
                EXPECT_EQ(record_text(day, events, budget), whole) << "a step of " << budget;
            }
            // steps bounded by the bytes of their texts: one item a step, or a few
            for (const std::size_t bytes : {1, 100}) {
                EXPECT_EQ(record_text(day, events, 1 << 20, bytes), whole) << "a step of " << bytes << " bytes";
            }
        }
    }
}

// A step handles about as many bytes of texts as it is given, besides as many items: sessions whose
// ids and hosts run to 16 KB take many steps to pair and to write, each step's text no longer than
// its bytes and one item's record, where one step of 4096 of them would take 64 MB.
TEST(PlaybackStatistic, AStepIsBoundedByTheBytesOfItsTexts) {
    constexpr std::size_t kLong = 16 << 10;
    constexpr std::size_t kSessions = 300;
    constexpr std::size_t kBytes = 64 << 10;
    std::vector<ps::EventObj> events;
    for (std::size_t i = 0; i < kSessions; ++i) {
        const std::string sid = fmt::format("{:0>{}}", i, kLong);
        const std::string host = fmt::format("{:x>{}}", i, kLong);
        events.push_back(open(sid, i * 1000, "HLS", host));
        events.push_back(close(sid, i * 3000, host));
    }
    zeri::core::MemoryShare share(SIZE_MAX);
    const auto claim = share.ask(0);
    ps::DayTotals totals{"20240115", claim};
    for (const auto& e : events) totals.add(e);
    zeri::core::PageText text(claim);
    std::size_t steps = 0, most = 0;
    for (bool done = false; !done; ++steps) {
        const std::size_t before = text.size();
        done = totals.step(text, 1 << 20, kBytes);
        most = std::max(most, text.size() - before);
    }
    // and the one item begun last: a listed session, its id and host
    EXPECT_LE(most, kBytes + 2 * kLong + 200);
    // pairing reads every id once, writing every host once: each a step's bytes at most
    EXPECT_GE(steps, 2 * kSessions * kLong / (kBytes + kLong));
    EXPECT_EQ(text.to_string(), compact(whole_day_record("20240115", events)));

    // and so is a step of a pass through the day's file as the server makes it: its hosts' 4.8 MB
    // of text come a megabyte or so a step
    const zeri::test::TempDir tmp;
    std::string file;
    for (const auto& e : events) file += compact(zeri::json::write_record(e)) + "\n";
    tmp.write("20240115/Playback.txt", file);
    ps::PlaybackDays days(tmp.path(), ps::PlaybackDays::look(tmp.path(), 20240115, 20240115), "", share.ask(0));
    std::size_t written = 0, pass_most = 0;
    for (bool done = false; !done;) {
        done = days.step();
        pass_most = std::max(pass_most, days.answer_bytes() - written);
        written = days.answer_bytes();
    }
    EXPECT_LE(pass_most, (std::size_t{1} << 20) + 2 * kLong + 400);
    EXPECT_TRUE(std::move(days).answer().to_string() ==
                R"({"code":200,"list":[)" + compact(whole_day_record("20240115", events)) + "]}");
}

// The answer goes out from its mappings, each given back to the share once the client has it
// whole: a busy day's answer on its way holds less and less.
TEST(PlaybackStatistic, AnAnswerGivesBackWhatWentOut) {
    zeri::core::MemoryShare share(SIZE_MAX);
    const auto claim = share.ask(0);
    zeri::core::PageText text(claim);
    std::string expected;
    for (std::size_t i = 0; expected.size() < (std::size_t{8} << 20); ++i) {
        const std::string piece = fmt::format("{{\"remote_host\":\"10.0.{}.{}\"}},", i / 256 % 256, i % 256);
        text += piece;
        expected += piece;
    }
    const std::size_t whole = claim->used();
    ps::AnswerSource source(std::move(text));
    ASSERT_EQ(source.size(), expected.size());
    std::string sent;
    while (sent.size() < expected.size()) {
        const auto some = source.next(64 << 10);
        ASSERT_FALSE(some.empty());
        sent.append(some.data(), some.size());
        // what is still to go, and a mapping of a megabyte at most on its way
        EXPECT_LE(claim->used(), whole - sent.size() + (std::size_t{2} << 20)) << sent.size() << " bytes sent";
    }
    EXPECT_TRUE(sent == expected);
}

// A stream's days in a range: each readable day's record in the answer, in listing order, the days
// whose file can not be read, or that have none, left out; an empty range answers the empty list.
TEST(PlaybackStatistic, TheAnswerListsEachReadableDay) {
    const zeri::test::TempDir tmp;
    const auto line = [](const ps::EventObj& e) { return compact(zeri::json::write_record(e)) + "\n"; };
    const std::vector<ps::EventObj> first{open("a", 0), close("a", 3000), open("b", 0, "RTMP", "g")};
    const std::vector<ps::EventObj> third{open("c", 0, "HttpFlv"), close("c", 9000), close("c", 12000)};
    std::string first_file, third_file;
    for (const auto& e : first) first_file += line(e);
    for (const auto& e : third) third_file += line(e);
    tmp.write("20240101/Playback.txt", first_file);
    tmp.write("20240102/Playback.txt", first_file + "caf\xe9\n");  // no UTF-8: unreadable
    tmp.write("20240103/Playback.txt", third_file);
    tmp.write("20240104/Other.txt", first_file);
    tmp.write("20240106/Playback.txt", third_file);

    zeri::core::MemoryShare share(SIZE_MAX);
    const auto answer = [&](std::uint32_t start, std::uint32_t end, std::string remote_ip = "") {
        ps::PlaybackDays days(tmp.path(), ps::PlaybackDays::look(tmp.path(), start, end), std::move(remote_ip), share.ask(0));
        while (!days.step()) {
        }
        EXPECT_FALSE(days.over());
        return std::move(days).answer().to_string();
    };
    // listing order is the directory's: compare the records as a set of days
    const auto records = [](const std::string& text) {
        std::map<std::string, std::string> by_day;
        auto value = zeri::json::parse_strict(text);
        EXPECT_TRUE(value && value->is_object()) << text;
        if (!value || !value->is_object()) return by_day;
        EXPECT_EQ(compact(*value), text);
        for (const auto& rec : value->as_object().at("list").as_array())
            by_day[std::string(rec.at("day").as_string())] = compact(rec);
        return by_day;
    };
    EXPECT_EQ(records(answer(20240101, 20240105)),
              (std::map<std::string, std::string>{{"20240101", compact(whole_day_record("20240101", first))},
                                                  {"20240103", compact(whole_day_record("20240103", third))}}));
    EXPECT_EQ(records(answer(20240102, 20240102)), (std::map<std::string, std::string>{}));
    EXPECT_EQ(answer(20240102, 20240102), R"({"code":200,"list":[]})");
    EXPECT_EQ(answer(20240107, 20240131), R"({"code":200,"list":[]})");
    EXPECT_EQ(answer(20240103, 20240103), R"({"code":200,"list":[)" + compact(whole_day_record("20240103", third)) + "]}");
    // only the hosts that hold the text asked for
    EXPECT_EQ(answer(20240101, 20240101, "g"),
              R"({"code":200,"list":[)" + compact(whole_day_record("20240101", {first[2]})) + "]}");
}

// A pass that finds its share used up stops where it is, tells what it would have held, and lets go
// of all it held, its answer so far included; given room, it makes the answer it would have made
// with no bound at all.
TEST(PlaybackStatistic, APassOverItsShareLetsGoOfAllItHeld) {
    const zeri::test::TempDir tmp;
    const auto line = [](const ps::EventObj& e) { return compact(zeri::json::write_record(e)) + "\n"; };
    for (const char* day : {"20240101", "20240102"}) {
        std::string file;
        for (std::size_t i = 0; i < 5000; ++i) {
            file += line(open(fmt::format("s{}", i), i * 1000, "HLS", fmt::format("10.0.{}.{}", i / 256, i % 256)));
            file += line(close(fmt::format("s{}", i), i * 1000 + i % 97 * 1000));
        }
        tmp.write(fmt::format("{}/Playback.txt", day), file);
    }
    const auto pass = [&](zeri::core::MemoryShare& share) {
        auto claim = share.ask(0);
        ps::PlaybackDays days(tmp.path(), ps::PlaybackDays::look(tmp.path(), 20240101, 20240102), "", claim);
        while (!days.step()) {
        }
        return std::pair{std::move(days), claim};
    };
    zeri::core::MemoryShare unbounded(SIZE_MAX);
    auto [whole, whole_claim] = pass(unbounded);
    ASSERT_FALSE(whole.over());
    const std::string expected = std::move(whole).answer().to_string();

    zeri::core::MemoryShare small(256 << 10);
    auto [over, claim] = pass(small);
    ASSERT_TRUE(over.over());
    EXPECT_GT(*over.over(), small.bytes());
    EXPECT_EQ(claim->used(), 0u);
    EXPECT_EQ(std::move(over).answer().size(), 0u);

    zeri::core::MemoryShare enough(std::size_t{64} << 20);
    auto [again, again_claim] = pass(enough);
    ASSERT_FALSE(again.over());
    EXPECT_TRUE(std::move(again).answer().to_string() == expected);
}

// A pass keeps of its grant what its day's lines so far show it will hold, and a margin: others
// that take all it gives back as it reads still leave it room for the whole day. So on a day
// whose later lines hold more than its first ones: a head of lines that hold nothing (a seventieth
// of the day), then short lines, each session a host of its own. What it foresees from its first
// part falls short of what the rest adds: the margin covers that, once a sixteenth of the day has
// been read, not sooner.
TEST(PlaybackStatistic, APassKeepsRoomForItsDayThoughOthersTakeWhatItGivesBack) {
    constexpr std::size_t kSessions = 100'000;
    fmt::memory_buffer sessions;
    for (std::size_t i = 0; i < kSessions; ++i) {
        const auto line = [&](const char* event, std::uint64_t ms) {
            fmt::format_to(std::back_inserter(sessions),
                           // a host of its own, its name twelve bytes long
                           R"({{"event":"{}","timestamp":{},"protocol":"HLS","sid":"s{}","remote_host":"h{}-{:x<{}}"}})"
                           "\n",
                           event, ms, i, i, "", 10 - std::min<std::size_t>(10, fmt::formatted_size("{}", i)));
        };
        line("Accept", i * 1000);
        line("SessionDestory", i * 1000 + 5000);
    }
    std::string head;
    for (std::size_t i = 0; head.size() < sessions.size() / 70; ++i)
        head += fmt::format(R"({{"event":"Publish","timestamp":{},"protocol":"HLS","sid":"q{}","remote_host":"10.0.0.1"}})"
                            "\n",
                            i, i);
    const zeri::test::TempDir tmp;
    tmp.write("20240115/Playback.txt", head);
    std::ofstream(tmp.path() / "20240115/Playback.txt", std::ios::binary | std::ios::app)
        .write(sessions.data(), static_cast<std::streamsize>(sessions.size()));

    // claimed as the server claims for it, the rest of the share taken after every step
    zeri::core::MemoryShare share(std::size_t{64} << 20);
    const auto looked = ps::PlaybackDays::look(tmp.path(), 20240115, 20240115);
    const std::size_t want =
        std::min(ps::PlaybackDays::likely_bytes(looked, false), share.bytes() - share.room_for_small());
    const auto claim = share.ask(want);
    const auto others = share.ask(0);
    ps::PlaybackDays days(tmp.path(), looked, "", claim);
    std::size_t least = want;
    while (!days.step()) {
        others->take(share.bytes() - share.held());
        least = std::min(least, claim->held());
    }
    EXPECT_LT(least, want) << "it kept all it claimed";
    ASSERT_FALSE(days.over()) << "what it kept fell short of its day: " << *days.over() << " bytes";
    EXPECT_NE(std::move(days).answer().to_string().find(fmt::format(R"("total_count":{},)", kSessions)), std::string::npos);
}

// A day found over the share is remembered by its file as it was and the filter of the query that
// read it: found again only for that filter and while no part of the file's stamp changed (the
// bytes that hold data aside). A filter longer than any host's name is not remembered: it may run
// to the whole request head.
TEST(PlaybackStatistic, ADayOverTheShareIsRememberedByItsFileAndFilter) {
    using Stamp = zeri::common::FileStamp;
    const Stamp file{.device = 1, .inode = 2, .size = 3, .modified_ns = 4, .changed_ns = 5, .data_bytes = 3};
    const std::string longest(ps::OverShareDays::kLongestFilter, '1'), longer(ps::OverShareDays::kLongestFilter + 1, '1');
    ps::OverShareDays over;
    for (const std::string& filter : {std::string(), std::string("10.0."), longest, longer}) over.remember(file, filter);
    const auto found = [&](const Stamp& stamp, std::string_view filter) {
        return over.find({{"20240114", std::nullopt}, {"20240115", stamp}}, filter).has_value();
    };
    EXPECT_TRUE(found(file, ""));
    EXPECT_TRUE(found(file, "10.0."));
    EXPECT_TRUE(found(file, longest));
    EXPECT_FALSE(found(file, longer));
    EXPECT_FALSE(found(file, "10.0.1"));
    const struct {
        const char* name;
        void (*change)(Stamp&);
        bool found;
    } rows[] = {
        {"device", [](Stamp& s) { ++s.device; }, false},
        {"inode", [](Stamp& s) { ++s.inode; }, false},
        {"size", [](Stamp& s) { ++s.size; }, false},
        {"modification time", [](Stamp& s) { ++s.modified_ns; }, false},
        {"change time", [](Stamp& s) { ++s.changed_ns; }, false},
        {"bytes that hold data", [](Stamp& s) { --s.data_bytes; }, true},
    };
    for (const auto& row : rows) {
        Stamp changed = file;
        row.change(changed);
        EXPECT_EQ(found(changed, ""), row.found) << row.name;
    }
}

}  // namespace statistic_test
