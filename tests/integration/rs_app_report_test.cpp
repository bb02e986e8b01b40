// The REST server's per-application reports in front of the real configuration server (same
// process) and a recording fake engine: event relays, live status, playback statistics.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;

using zeri::test::message;

// ---- the fixture of the event files --------------------------------------------------------

std::string stream_event(std::string_view stream, std::string_view category, std::string_view event,
                         std::uint64_t ts, std::string_view more = "") {
    // The text in more is pasted raw between the timestamp and the closing brace, so it has to
    // start with its own comma or be empty; nothing is escaped, and callers pass plain names only.
    return fmt::format(R"({{"category":"{}","event":"{}","app":"live","stream":"{}","timestamp":{}{}}})", category,
                       event, stream, ts, more);
}

// 2024-01-15 local noon and a bit, in milliseconds; within the day in any time zone of the test hosts.
std::uint64_t noon_ms(int minute) {
    // The month stays at zero, which is January.
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_min = minute;
    // A negative value makes mktime work out itself whether daylight saving applies, so noon stays
    // noon in the host's zone.
    tm.tm_isdst = -1;
    // mktime gives whole seconds; the event files carry milliseconds.
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000;
}

// Session s1 starts and stops, s2 only starts. The two differ in sid, protocol and host, so each
// of those filters in the relay test picks a different set of lines from this one file.
std::string play_file(std::string_view stream) {
    return stream_event(stream, "Play", "Start", noon_ms(1), R"(,"sid":"s1","protocol":"HLS","remote_host":"10.0.0.1")") +
           "\n" +
           stream_event(stream, "Play", "Start", noon_ms(2), R"(,"sid":"s2","protocol":"RTMP","remote_host":"10.0.0.2")") +
           "\n" + stream_event(stream, "Play", "Stop", noon_ms(3), R"(,"sid":"s1","protocol":"HLS")") + "\n";
}

// Three cuts with timestamps a minute apart. abs_ts runs 0, 10000, 20000 and each duration is
// 10000, so every piece begins where the one before it ends.
std::string process_file() {
    std::string out;
    for (int i = 0; i < 3; ++i)
        out += stream_event("cam1", "Process", "HlsCutTs", noon_ms(i),
                            fmt::format(R"(,"detail":{{"abs_ts":{},"first_abs_ts":{},"duration":10000}})", i * 10000,
                                        i * 10000)) +
               "\n";
    return out;
}

// ---- playback sessions, generated, and the day records computed here independently ---------

struct Line {
    std::string event;
    // Milliseconds; expected_day divides differences by 1000 to get the seconds of a duration.
    std::uint64_t ts;
    // Kept in the spelling of the file, since the reply has to return it unchanged although
    // counting ignores case.
    std::string protocol;
    // Not unique within a day: several openings may share an id, even with different hosts.
    std::string sid;
    std::string host;
};

// The member x has no counterpart in the expected records, so a server that copied whole lines
// into top10 or bottom10 would fail the text comparison.
std::string line_text(const Line& l) {
    return fmt::format(R"({{"event":"{}","timestamp":{},"protocol":"{}","sid":"{}","remote_host":"{}","x":1}})",
                       l.event, l.ts, l.protocol, l.sid, l.host);
}

// A day of sessions: pairs, unpaired openings and closings, double closings, a closing before
// its opening, sessions longer than 65535 s, unknown events and lines that are not events.
std::vector<Line> generate_day(unsigned seed) {
    // A fixed seed repeats the same draws on each run. The file and the expectation both come from
    // the one returned vector, so they agree whatever order the shuffle yields.
    std::mt19937 rng(seed);
    // The mixed spellings check counting without regard to case. RTSP and FLV belong to none of
    // the three protocol counters, so those counters need not add up to the number of openings.
    const char* protocols[] = {"HLS", "hls", "HTTPFLV", "HttpFlv", "RTMP", "RTSP", "FLV"};
    const char* hosts[] = {"10.0.0.5", "110.0.0.1", "10.0.0.50", "192.168.1.2"};
    // Taking the array by reference keeps its length for std::size; a decayed pointer would not
    // compile there.
    auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
    std::vector<Line> lines;
    // This moment is 11 January 2024, outside the days whose folders hold the files, so a record's
    // day has to come from the folder name and not from the timestamps.
    const std::uint64_t base = 1'705'000'000'000ULL;
    // Forty openings draw from thirty ids, so at least ten of them reuse an id and the pairing of
    // repeated ids is exercised for any seed.
    for (int i = 0; i < 40; ++i) {
        const std::string sid = fmt::format("sid{}", rng() % 30);  // some ids come back
        const std::string host = pick(hosts);
        const std::uint64_t open = base + rng() % 3'600'000;
        lines.push_back({"Accept", open, pick(protocols), sid, host});
        switch (rng() % 6) {
            case 0: break;  // never closed
            // Five seconds before the opening: the duration must come out as 0, not as a negative
            // or wrapped number.
            case 1: lines.push_back({"SessionDestory", open - 5000, "HLS", sid, host}); break;
            // 70,000,000 ms is 70000 s. Held in 16 bits it would turn into 70000 - 65536 = 4464,
            // which the comparison would show.
            case 2: lines.push_back({"SessionDestory", open + 70'000'000 + rng() % 1000, "HLS", sid, host}); break;
            // Both closings count towards total_count and total_duration, while the session itself
            // keeps the duration of the one that comes later in the file.
            case 3:
                lines.push_back({"SessionDestory", open + rng() % 600'000, "HLS", sid, host});
                lines.push_back({"SessionDestory", open + rng() % 600'000, "HLS", sid, host});
                break;
            default: lines.push_back({"SessionDestory", open + rng() % 600'000, "HLS", sid, host}); break;
        }
        // An event type that must leave the record untouched, although it carries a sid and host
        // that are in use.
        if (rng() % 8 == 0) lines.push_back({"Play", open, "HLS", sid, host});
    }
    // These ids match no opening, so the closings must add nothing to the counts.
    for (int i = 0; i < 4; ++i) lines.push_back({"SessionDestory", base, "HLS", fmt::format("orphan{}", i), "10.0.0.5"});
    // After this the file order says nothing about time. Pairing has to work from the complete
    // lists of openings and closings, because a closing may stand above its opening.
    std::shuffle(lines.begin(), lines.end(), rng);
    return lines;
}

// Mixes line endings and puts three bad lines after the sixth event: one that is not JSON, an
// Accept whose timestamp is a string and which lacks the other members, and an empty one.
// expected_day sees only the vector, so the server has to skip them without losing the lines that
// follow.
std::string day_file(const std::vector<Line>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += line_text(lines[i]) + (i % 3 == 0 ? "\r\n" : "\n");
        if (i == 5) out += "not json\n{\"event\":\"Accept\",\"timestamp\":\"1\"}\n\n";
    }
    return out;
}

std::string upper_ascii(std::string s) {
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The day record, by walking the closing list for every opening as the engine's pairs are meant.
bj::object expected_day(const std::string& day, const std::vector<Line>& all, const std::string& remote_ip) {
    // Openings are handled in file order, and each takes all closings still left with its sid; a
    // later opening with the same sid then finds none and stays without a duration. For an opening
    // at 1000 ms with closings at 4500 and 9000 ms, the durations are 3 and 8: count grows by 2,
    // total by 11, and the session shows 8.
    struct Open {
        Line l;
        // Seconds; empty means no closing was found, which differs from a session of 0 seconds and
        // is written as null.
        std::optional<std::uint64_t> duration;
    };
    std::vector<Open> opens;
    std::vector<Line> closes;
    for (const auto& l : all) {
        // The filter drops closings as well as openings, before pairing. Since an id can recur
        // with another host, filtering afterwards could give different pairs. An empty remote_ip
        // means no filter.
        if (!remote_ip.empty() && l.host.find(remote_ip) == std::string::npos) continue;
        if (l.event == "Accept") opens.push_back({l, std::nullopt});
        if (l.event == "SessionDestory") closes.push_back(l);
    }
    // hls, flv and rtmp count openings, whereas count and total follow the closings that were
    // matched, so total_count can be below or above the number of sessions.
    std::uint64_t hls = 0, flv = 0, rtmp = 0, count = 0, total = 0;
    for (auto& o : opens) {
        const auto p = upper_ascii(o.l.protocol);
        hls += p == "HLS";
        // Only HTTPFLV in any case counts as flv; the plain FLV of the generator does not.
        flv += p == "HTTPFLV";
        rtmp += p == "RTMP";
        for (auto it = closes.begin(); it != closes.end();) {
            if (it->sid != o.l.sid) {
                ++it;
                continue;
            }
            // The values are unsigned, so subtracting a later opening from an earlier closing
            // would wrap to a huge number; the test beforehand turns that case into 0. Division
            // cuts to whole seconds, so 3999 ms is 3.
            const std::uint64_t d = it->ts > o.l.ts ? (it->ts - o.l.ts) / 1000 : 0;
            // Overwritten by each further match, so the last closing in file order wins.
            o.duration = d;
            ++count;
            total += d;
            // Removing the closing is what keeps a later opening with the same sid from counting
            // it again; erase also hands back the next valid iterator.
            it = closes.erase(it);
        }
    }
    // Boost.JSON objects keep the order of insertion and the test compares serialised text, so the
    // order of these assignments is part of the expectation, as it is for rec below.
    auto event_json = [](const Open& o) {
        bj::object e;
        e["event"] = o.l.event;
        e["timestamp"] = o.l.ts;
        e["protocol"] = o.l.protocol;
        e["sid"] = o.l.sid;
        e["remote_host"] = o.l.host;
        if (o.duration) e["duration"] = *o.duration;
        else e["duration"] = nullptr;
        return e;
    };
    auto sorted = opens;
    // sessions without a close sort first (as the shortest)
    std::stable_sort(sorted.begin(), sorted.end(), [](const Open& a, const Open& b) {
        // Two sessions without a duration compare as equal, which a strict ordering requires; the
        // stable sort then leaves ties in file order.
        if (!a.duration || !b.duration) return !a.duration && b.duration;
        return *a.duration < *b.duration;
    });
    bj::array top, bottom;
    // A narrow filter may leave fewer than ten sessions, or none. Both lists then hold all of
    // them, in opposite orders.
    const std::size_t n = std::min<std::size_t>(sorted.size(), 10);
    for (std::size_t i = 0; i < n; ++i) bottom.push_back(event_json(sorted[i]));
    // Read from the back, so the longest comes first and equal durations appear in reverse file
    // order, the mirror image of bottom.
    for (std::size_t i = 0; i < n; ++i) top.push_back(event_json(sorted[sorted.size() - 1 - i]));

    std::map<std::string, bj::object> hosts;
    for (const auto& o : opens) {
        auto& h = hosts[o.l.host];
        // operator[] has just created an empty object if this host is new; it is filled once, with
        // the members in the order the reply uses.
        if (h.empty()) h = {{"remote_host", o.l.host}, {"total_count", 0}, {"hls_count", 0}, {"flv_count", 0}, {"rtmp_count", 0}};
        const auto p = upper_ascii(o.l.protocol);
        // Hosts are counted by their openings, closed or not, unlike total_count of the day, which
        // counts matched closings.
        h["total_count"] = h["total_count"].to_number<std::uint64_t>() + 1;
        if (p == "HLS") h["hls_count"] = h["hls_count"].to_number<std::uint64_t>() + 1;
        if (p == "HTTPFLV") h["flv_count"] = h["flv_count"].to_number<std::uint64_t>() + 1;
        if (p == "RTMP") h["rtmp_count"] = h["rtmp_count"].to_number<std::uint64_t>() + 1;
    }
    bj::array ips;
    // No cut to ten is needed because the generator uses four hosts. The map yields them by name
    // and not by count, so the caller compares them without order.
    for (auto& [k, v] : hosts) ips.push_back(v);

    bj::object rec;
    rec["day"] = day;
    rec["hls"] = hls;
    rec["flv"] = flv;
    rec["rtmp"] = rtmp;
    rec["total_count"] = count;
    rec["total_duration"] = total;
    // Integer division, rounded down; a day without any matched closing gives 0 instead of
    // dividing by zero.
    rec["average_duration"] = count ? total / count : 0;
    rec["top10"] = top;
    rec["bottom10"] = bottom;
    rec["iptop10"] = ips;  // compared without order among equal counts
    return rec;
}

// The serialised host records, in the reply's order; checks the counts do not grow.
std::vector<std::string> host_records(const bj::array& ips, bool check_order) {
    std::vector<std::string> out;
    // Starts at the largest value so that the first record passes the check.
    std::uint64_t last = UINT64_MAX;
    for (const auto& h : ips) {
        const auto c = h.at("total_count").to_number<std::uint64_t>();
        if (check_order) {
            EXPECT_LE(c, last);
        }
        last = c;
        out.push_back(bj::serialize(h));
    }
    // Hosts with equal counts may come in either order, so the order is checked above on the
    // counts alone and the returned texts are sorted to make both sides comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// The position in this list also sets the seed of the day, 1 to 4, so inserting a day in the
// middle changes the data of those after it.
const std::vector<std::string> kDays = {"20240101", "20240102", "20240103", "20240105"};

// ---- the fixture ---------------------------------------------------------------------------

class RsAppReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine has to exist first, because its port goes into the options of the server.
        // Both then serve all tests of the suite, which therefore share the log and the engine's
        // recorded requests.
        engine_ = std::make_unique<FakeEngine>();
        zeri::test::OrvaneOptions opts{.templates = false, .engine_port = engine_->port()};
        // The folders run application, stream, day, file. Besides the good days there are entries
        // the statistics must pass over, and a stream name with characters that need encoding in a
        // URL.
        opts.files = {
            {"event/live/cam1/20240115/Play.txt", play_file("cam1")},
            {"event/live/cam1/20240115/Process.txt", process_file()},
            {"event/live/a&b c#d/20240115/Play.txt", play_file("a&b c#d")},
            {"event/live/cam1/20240104/Other.txt", "x"},                 // a day without Playback.txt
            {"event/live/cam1/2024x/Playback.txt", day_file(generate_day(99))},  // not a day
            {"event/live/cam1/20240106", "a file, not a day"},
        };
        for (std::size_t i = 0; i < kDays.size(); ++i) {
            // The generated lines are kept so that the expectation is computed from the very data
            // written to the file.
            days_[kDays[i]] = generate_day(static_cast<unsigned>(i + 1));
            opts.files.push_back({"event/live/cam1/" + kDays[i] + "/Playback.txt", day_file(days_[kDays[i]])});
        }
        orvane_ = std::make_unique<Orvane>(std::move(opts));
    }
    static void TearDownTestSuite() {
        // The reverse of the set-up order: the server goes before the engine it was configured to
        // call.
        orvane_.reset();
        engine_.reset();
    }

    static Orvane& o() { return *orvane_; }
    static FakeEngine& engine() { return *engine_; }
    // Ends in a slash, so the expected log texts continue with v1 directly after the placeholder.
    static std::string cs_root() { return fmt::format("http://127.0.0.1:{}/", o().config_port()); }
    static bool logged(const std::string& text) {
        // The file is read anew each time the predicate runs, as the line may reach it only after
        // the answer. The match may lie anywhere in the log, including lines from earlier
        // requests.
        return zeri::test::eventually([&] { return o().read("logs/zeri-access.log").find(text) != std::string::npos; });
    }

    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
    static std::map<std::string, std::vector<Line>> days_;
};

std::unique_ptr<FakeEngine> RsAppReport::engine_;
std::unique_ptr<Orvane> RsAppReport::orvane_;
std::map<std::string, std::vector<Line>> RsAppReport::days_;

// ---- event relays ---------------------------------------------------------------------------

struct RelayCase {
    std::string name;
    std::string path;                    // on the REST server
    std::optional<std::string> same_as;  // the configuration server's route whose answer is relayed as is
    long status = 200;
    // Compared only when same_as is empty; otherwise the expected body is the configuration
    // server's direct answer.
    std::string reply = {};
    std::string log = {};  // expected in the log ("{cs}" = the configuration server's root URL)
};

TEST_F(RsAppReport, EventRelays) {
    const std::string ev = "/v1/apps/live/event?";
    const std::string rep = "/v1/apps/live/eventReport?";
    // The colons are sent bare, while the expected log shows 00%3A00: the REST server decodes the
    // query and builds a new, encoded one instead of passing the text through.
    const std::string day = "&category=Play&date=20240115&start_time=00:00&end_time=23:59";
    const std::string not_found = message(404, "the app referred is not exist");
    // The rows also fix which missing parameter is named when several are absent: stream_name
    // before date, and start_time before end_time. The encoded sid s1&category=Process must stay a
    // single value; relayed bare, it would add a second category to the query.
    const std::vector<RelayCase> cases = {
        {"event list", ev + "stream_name=cam1" + day,
         "/v1/cs/apps/live/event?stream_name=cam1" + day, 200, {},
         "zeri::rs::app::event - send request to Orvane Config Server : get {cs}v1/cs/apps/live/event?"
         "stream_name=cam1&category=Play&date=20240115&start_time=00%3A00&end_time=23%3A59"},
        {"filters relayed when given", ev + "stream_name=cam1" + day + "&sid=s1&remote_host=&protocol=hls&only_warn_log=false",
         "/v1/cs/apps/live/event?stream_name=cam1" + day + "&sid=s1&protocol=hls", 200, {},
         "end_time=23%3A59&sid=s1&protocol=hls&only_warn_log=false\n"},
        {"empty filters left out", ev + "stream_name=cam1" + day + "&sid=&protocol=&remote_host=10.0.0.2",
         "/v1/cs/apps/live/event?stream_name=cam1" + day + "&remote_host=10.0.0.2", 200, {},
         "end_time=23%3A59&remote_host=10.0.0.2\n"},
        {"names encoded", ev + "stream_name=a%26b%20c%23d" + day,
         "/v1/cs/apps/live/event?stream_name=a%26b%20c%23d" + day, 200, {},
         "get {cs}v1/cs/apps/live/event?stream_name=a%26b%20c%23d&category=Play&date=20240115"
         "&start_time=00%3A00&end_time=23%3A59\n"},
        {"filter values encoded", ev + "stream_name=cam1" + day + "&sid=s1%26category%3DProcess", std::nullopt, 200,
         R"({"code":200,"list":[]})", "end_time=23%3A59&sid=s1%26category%3DProcess\n"},
        {"empty stream name relayed empty", ev + "stream_name=" + day, std::nullopt, 200,
         R"({"code":200,"list":[]})", "get {cs}v1/cs/apps/live/event?stream_name=&category=Play"},
        {"app name with a blank encoded", "/v1/apps/my%20app/event?stream_name=cam1" + day, std::nullopt, 200,
         R"({"code":200,"list":[]})", "get {cs}v1/cs/apps/my%20app/event?stream_name=cam1"},
        {"slash in the app name", "/v1/apps/a%2Fsource%2Fb/event?stream_name=cam1" + day, std::nullopt, 404, not_found},
        {"dot-dot app name", "/v1/apps/%2E%2E/event?stream_name=cam1" + day, std::nullopt, 404, not_found},
        {"end_time missing", ev + "stream_name=cam1&category=Play&date=20240115&start_time=00:00", std::nullopt, 400,
         message(400, "the query parameter end_time is missing")},
        {"start_time missing", ev + "stream_name=cam1&category=Play&date=20240115", std::nullopt, 400,
         message(400, "the query parameter start_time is missing")},
        {"stream_name and date missing", ev + "category=Play&start_time=00:00&end_time=23:59", std::nullopt, 400,
         message(400, "the query parameter stream_name is missing")},
        {"date missing", ev + "stream_name=cam1&category=Play&start_time=00:00&end_time=23:59", std::nullopt, 400,
         message(400, "the query parameter date is missing")},
        {"category missing", ev + "stream_name=cam1&date=20240115", std::nullopt, 400,
         message(400, "the query parameter category is missing")},
        // the report
        {"report", rep + "stream_name=cam1&category=Process&date=20240115",
         "/v1/cs/apps/live/eventReport?stream_name=cam1&category=Process&date=20240115", 200, {},
         "zeri::rs::app::event_report - send request to Orvane Config Server : get "
         "{cs}v1/cs/apps/live/eventReport?stream_name=cam1&category=Process&date=20240115\n"},
        {"report of another category", rep + "stream_name=cam1&category=Play&date=20240115", std::nullopt, 500,
         message(500, "get app event failed,internal error"),
         "zeri::rs::app::event_report - response from Orvane Config Server, status code = 500, body = "
         R"({"code":500,"messge":"only Process category support HLS report"})"},
        {"report of a day without events", rep + "stream_name=cam1&category=Process&date=20240116", std::nullopt, 404,
         not_found,
         "response from Orvane Config Server, status code = 404, body = "
         R"({"code":404,"messge":"can not generate HLS report for this stream"})"},
        {"report date missing", rep + "stream_name=cam1&category=Process", std::nullopt, 400,
         message(400, "the query parameter date is missing")},
        {"report stream missing", rep + "category=Process", std::nullopt, 400,
         message(400, "the query parameter stream_name is missing")},
        {"report slash in the app name", "/v1/apps/live%2Fx/eventReport?stream_name=cam1&category=Process&date=20240115",
         std::nullopt, 404, not_found},
    };
    for (const auto& c : cases) {
        auto r = o().rs("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.same_as) {
            auto direct = o().cs("GET", *c.same_as);
            // Without this, two equal error answers would pass as a correct relay.
            ASSERT_EQ(direct.status, 200) << c.name;
            EXPECT_EQ(r.body, direct.body) << c.name;
            // a relay of nothing would prove nothing
            EXPECT_NE(direct.body.find("timestamp"), std::string::npos) << c.name << ": " << direct.body;
        } else {
            EXPECT_EQ(r.body, c.reply) << c.name;
        }
        // Where the expected text ends in a line break, it also proves that nothing follows the
        // last parameter, such as a filter that should have been left out.
        if (!c.log.empty()) {
            std::string log = c.log;
            if (auto at = log.find("{cs}"); at != std::string::npos) log.replace(at, 4, cs_root());
            EXPECT_TRUE(logged(log)) << c.name << ": " << log;
        }
    }
}

TEST_F(RsAppReport, EventQueriesTheRecordCannotReadAreRefused) {
    // These fail while the query is being read: only_warn_log=1 is not a boolean, and the others
    // repeat a key. The last two also lack required parameters, yet get this error, so reading
    // comes before the checks for missing ones.
    for (const std::string path : {
             "/v1/apps/live/event?stream_name=cam1&category=Play&date=1&start_time=1&end_time=1&only_warn_log=1",
             "/v1/apps/live/event?stream_name=cam1&stream_name=cam2",
             "/v1/apps/live/eventReport?date=1&date=2",
         }) {
        auto r = o().rs("GET", path);
        EXPECT_EQ(r.status, 400) << path;
        // Only the fixed beginning is compared, not the detail after it.
        EXPECT_TRUE(r.body.starts_with("Query deserialize error: ")) << path << ": " << r.body;
    }
}

// A configuration server that refuses the REST server (its access filter) is an internal error.
TEST(RsAppReportRefused, ConfigServerRefusalIsAnInternalError) {
    // Uses a server of its own, because the changed address list would make the relays of the
    // shared fixture fail too. The listed address is not the loopback address the REST server
    // calls from.
    Orvane o(zeri::test::OrvaneOptions{
        .templates = false,
        .edit = [](bj::object& server, bj::object&) { server["config_server"].as_object()["white_ip_list"] = "10.9.9.9"; },
    });
    const std::string failed = message(500, "get app event failed,internal error");
    auto r = o.rs("GET", "/v1/apps/live/event?stream_name=s&category=Play&date=20240115&start_time=00:00&end_time=23:59");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failed);
    r = o.rs("GET", "/v1/apps/live/eventReport?stream_name=s&category=Process&date=20240115");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failed);
}

// ---- application status -------------------------------------------------------------------

const std::string kZero =
    R"({"code":200,"data":{"streams":{"RtmpPush":0,"RtmpSource":0,"RtspSource":0,"UdpSource":0,"SrtSource":0},)"
    R"("playbacks":{"RtmpPlay":0,"HlsPlay":0,"HttpFlvPlay":0,"RtspPlay":0},)"
    R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}}})";

struct StatusCase {
    std::string name;
    std::string app;         // as written in the REST path
    // Differs in role from app: the row with encoded characters shows that the name is encoded
    // again for the engine and not sent decoded.
    std::string engine_app;  // as the engine must receive it in its path
    FakeReply engine;
    long status;
    std::string reply;
    std::string log = {};
};

TEST_F(RsAppReport, Status) {
    // SrtForward is the largest unsigned 64-bit number and must survive without rounding or a sign
    // change. The unknown member extra and the unusual order within forwards must come back
    // unchanged as well.
    const std::string full_data =
        R"({"streams":{"RtmpPush":1,"RtmpSource":2,"RtspSource":3,"UdpSource":4,"SrtSource":5},"extra":{"k":[1,2]},)"
        R"("playbacks":{"RtmpPlay":6,"HlsPlay":7,"HttpFlvPlay":8,"RtspPlay":9},)"
        R"("forwards":{"SrtForward":18446744073709551615,"RtmpForward":10,"UdpForward":11}})";
    // Bad counters become 0 in place: 3.0, "3", -1 and null are all rejected, while the absent
    // RtspSource is added at the end of its group. A null answer or a 404 from the engine gives
    // all zeros with status 200, whereas other error codes, unreadable bodies and an array give
    // 500. In the first row the outer member t is dropped, as only code and data are passed on.
    const std::vector<StatusCase> cases = {
        {"all counters", "st_full", "st_full", {.status = 200, .body = R"({"code":200,"data":)" + full_data + R"(,"t":1})"},
         200, R"({"code":200,"data":)" + full_data + "}"},
        {"missing and bad counters", "st_fix", "st_fix",
         {.status = 200,
          .body = R"({"data":{"streams":{"RtmpPush":3.0,"RtmpSource":"3","UdpSource":-1,"SrtSource":null},)"
                  R"("playbacks":{"RtmpPlay":1,"HlsPlay":2,"HttpFlvPlay":3,"RtspPlay":4}}})"},
         200,
         R"({"code":200,"data":{"streams":{"RtmpPush":0,"RtmpSource":0,"UdpSource":0,"SrtSource":0,"RtspSource":0},)"
         R"("playbacks":{"RtmpPlay":1,"HlsPlay":2,"HttpFlvPlay":3,"RtspPlay":4},)"
         R"("forwards":{"RtmpForward":0,"UdpForward":0,"SrtForward":0}}})"},
        {"null answer", "st_null", "st_null", {.status = 200, .body = "null"}, 200, kZero},
        {"not JSON", "st_html", "st_html", {.status = 200, .body = "<html>hi</html>", .content_type = "text/html"}, 500,
         message(500, "get statistic of app failed")},
        {"empty body", "st_empty", "st_empty", {.status = 200, .body = ""}, 500, message(500, "get statistic of app failed")},
        {"an array", "st_array", "st_array", {.status = 200, .body = "[1,2]"}, 500,
         message(500, "get statistic of app failed")},
        {"unknown to the engine", "st_404", "st_404", {.status = 404, .body = "no such app"}, 200, kZero,
         "zeri::rs::app::statistic - response from Orvane Engine Server, status code = 404, body = no such app"},
        {"engine failure", "st_500", "st_500", {.status = 500, .body = "oops"}, 500,
         message(500, "get data of statistic failed,internal error"),
         "zeri::rs::app::statistic - response from Orvane Engine Server, status code = 500, body = oops"},
        {"engine refusal", "st_401", "st_401", {.status = 401, .body = "{}"}, 500,
         message(500, "get data of statistic failed,internal error")},
        {"no answer", "st_drop", "st_drop", {.close_without_answer = true}, 500, message(500, "network exception"),
         "zeri::rs::app::statistic - http request to Orvane Engine Server meet exception : "},
        {"name encoded", "a%20b%26c%23d", "a%20b%26c%23d", {.status = 200, .body = R"({"data":null})"}, 200, kZero,
         "zeri::rs::app::statistic - send request to Orvane Engine Server : get http://127.0.0.1:{port}/v1/applications/"
         "a%20b%26c%23d/status"},
    };
    for (const auto& c : cases) {
        const std::string engine_path = "/v1/applications/" + c.engine_app + "/status";
        // The reply must be in place before the request below. Each row has its own application
        // name, so replies and recorded requests of different rows do not mix.
        engine().on("GET", engine_path, c.engine);
        auto r = o().rs("GET", "/v1/apps/" + c.app + "/status");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, c.reply) << c.name;
        const auto got = engine().requests_to("GET", engine_path);
        // Exactly one request, so a failure or dropped connection must not be retried; the check
        // also protects the accesses to got[0].
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].query, "") << c.name;
        EXPECT_EQ(got[0].body, "") << c.name;
        EXPECT_EQ(got[0].header("Content-type"), "application/json") << c.name;
        EXPECT_EQ(got[0].header("Connection"), std::nullopt) << c.name;
        // A GET without a body may leave the length out or send 0; both are accepted.
        EXPECT_EQ(got[0].header("Content-Length").value_or("0"), "0") << c.name;
        if (!c.log.empty()) {
            std::string log = c.log;
            if (auto at = log.find("{port}"); at != std::string::npos) log.replace(at, 6, std::to_string(engine().port()));
            EXPECT_TRUE(logged(log)) << c.name << ": " << log;
        }
    }
}

TEST_F(RsAppReport, StatusOfNamesThatCannotBeApplications) {
    const auto before = engine().request_count();
    // Decoded, these hold a slash or are a parent folder. Put bare into the engine path, the last
    // would turn /v1/applications/x/../../sources/status into /v1/sources/status, a different
    // route.
    for (const std::string app : {"a%2Fb", "%2E%2E", "x%2F..%2F..%2Fsources"}) {
        auto r = o().rs("GET", "/v1/apps/" + app + "/status");
        EXPECT_EQ(r.status, 200) << app;
        EXPECT_EQ(r.body, kZero) << app;
    }
    // The zeros must come from the REST server itself, without a call to the engine. The event
    // relays answer 404 for names of this kind instead.
    EXPECT_EQ(engine().request_count(), before);
}

TEST_F(RsAppReport, StatusWhenTheEngineIsTooSlow) {
    // The delay has to stay longer than the time the REST server waits for the engine, or the
    // request would succeed.
    engine().on("GET", "/v1/applications/st_slow/status", FakeReply{.delay = std::chrono::milliseconds(8500)});
    auto r = o().rs("GET", "/v1/apps/st_slow/status");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "network exception"));
    // The reply is the same as for a dropped connection; only the log tells that the time ran out.
    EXPECT_TRUE(logged("zeri::rs::app::statistic - http request to Orvane Engine Server meet exception : deadline has elapsed"));
}

// ---- playback statistics ------------------------------------------------------------------

TEST_F(RsAppReport, PlaybackStatisticOfGeneratedDays) {
    struct Case {
        std::string query;
        // The days that must be in the reply, no more and no fewer; empty means an empty list with
        // status 200, not an error.
        std::vector<std::string> days;
        std::string remote_ip = {};
    };
    // Both ends of the range are included. The bounds are compared as plain numbers and need not
    // be real dates: 0 to 4294967295 spans all 32-bit values, and a reversed range is simply
    // empty. An encoded plus sign is accepted before a number.
    for (const Case& c : std::vector<Case>{
             {"stream_name=cam1&start_date=20240101&end_date=20240131", {"20240101", "20240102", "20240103", "20240105"}},
             {"stream_name=cam1&start_date=20240102&end_date=20240103", {"20240102", "20240103"}},
             {"stream_name=cam1&start_date=%2B20240105&end_date=20240105&unknown=1", {"20240105"}},
             {"stream_name=cam1&start_date=20240101&end_date=20240101&remote_ip=10.0.0", {"20240101"}, "10.0.0"},
             {"stream_name=cam1&start_date=20240101&end_date=20240131&remote_ip=", {"20240101", "20240102", "20240103", "20240105"}},
             {"stream_name=cam1&start_date=20240104&end_date=20240104", {}},
             {"stream_name=cam1&start_date=20240131&end_date=20240101", {}},
             {"stream_name=nostream&start_date=0&end_date=4294967295", {}},
             {"stream_name=..&start_date=0&end_date=4294967295", {}},
             {"stream_name=cam1%2F..&start_date=0&end_date=4294967295", {}},
         }) {
        auto r = o().rs("GET", "/v1/apps/live/playback/statistic?" + c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        auto v = bj::parse(r.body).as_object();
        EXPECT_EQ(v.begin()->key(), "code");
        EXPECT_EQ(v.at("code"), 200);
        const auto& list = v.at("list").as_array();
        // Keyed by day, so the order of the days in the list is not part of the check.
        std::map<std::string, bj::object> got;
        for (const auto& rec : list) got[std::string(rec.at("day").as_string())] = rec.as_object();
        // Catches extra records, such as one for the folder 2024x, which holds a well-formed
        // playback file but is not a day.
        ASSERT_EQ(got.size(), c.days.size()) << c.query;
        for (const auto& day : c.days) {
            // Has to come before the lookup below, since operator[] would add an empty object for
            // a missing day.
            ASSERT_TRUE(got.count(day)) << c.query << " " << day;
            auto actual = got[day];
            auto expected = expected_day(day, days_.at(day), c.remote_ip);
            // Compared on its own because the order of hosts with equal counts is open; it is then
            // removed from both sides so that the rest can be compared as exact text.
            EXPECT_EQ(host_records(actual["iptop10"].as_array(), true),
                      host_records(expected["iptop10"].as_array(), false))
                << c.query << " " << day;
            actual.erase("iptop10");
            expected.erase("iptop10");
            EXPECT_EQ(bj::serialize(actual), bj::serialize(expected)) << c.query << " " << day;
            EXPECT_GT(expected["total_count"].to_number<std::uint64_t>(), 0u);  // the fixture pairs sessions
        }
    }
    // the same path from another application name is nothing
    auto r = o().rs("GET", "/v1/apps/%2E%2E/playback/statistic?stream_name=cam1&start_date=0&end_date=4294967295");
    // With a parent folder as the application, the path would leave the event folder; the answer
    // is an empty list and not an error.
    EXPECT_EQ(r.body, R"({"code":200,"list":[]})");
    r = o().rs("GET", "/v1/apps/other/playback/statistic?stream_name=cam1&start_date=0&end_date=4294967295");
    EXPECT_EQ(r.body, R"({"code":200,"list":[]})");
}

TEST_F(RsAppReport, PlaybackStatisticQueryChecks) {
    const std::string base = "/v1/apps/live/playback/statistic?";
    // start_date is checked completely before end_date: the value x is reported as invalid
    // although end_date is absent. An empty value counts as invalid, not as missing. A bare plus
    // decodes to a blank, which makes the number invalid, and 4294967296 is one more than 32 bits
    // can hold.
    for (const auto& [query, text] : std::vector<std::pair<std::string, std::string>>{
             {"start_date=1&end_date=2", "the query parameter stream_name is missing"},
             {"end_date=2", "the query parameter stream_name is missing"},
             {"stream_name=cam1&end_date=2", "the query parameter start_date is missing"},
             {"stream_name=cam1&start_date=&end_date=2", "the query parameter start_date is invalid"},
             {"stream_name=cam1&start_date=2024-01-01&end_date=2", "the query parameter start_date is invalid"},
             {"stream_name=cam1&start_date=+20240101&end_date=2", "the query parameter start_date is invalid"},
             {"stream_name=cam1&start_date=4294967296&end_date=2", "the query parameter start_date is invalid"},
             {"stream_name=cam1&start_date=x", "the query parameter start_date is invalid"},
             {"stream_name=cam1&start_date=1", "the query parameter end_date is missing"},
             {"stream_name=cam1&start_date=1&end_date=-1", "the query parameter end_date is invalid"},
         }) {
        auto r = o().rs("GET", base + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, message(400, text)) << query;
    }
    // A repeated key is refused while the query is read, so it gives the reader's error and not
    // one of the messages above.
    auto r = o().rs("GET", base + "stream_name=cam1&stream_name=cam2&start_date=1&end_date=2");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Query deserialize error: ")) << r.body;
}

}  // namespace
