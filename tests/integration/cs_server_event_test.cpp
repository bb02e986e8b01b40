// The configuration server's server-wide event query and host information, over HTTP against
// the real binary.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_server_event_test {

namespace bj = boost::json;
using zeri::test::Orvane;

// Builds epoch milliseconds from a wall-clock time in January 2024, read in this process's local
// zone because mktime takes local time. The default day, 15, matches the 20240115 folder. The
// window cases hold only if the server resolves its HH:MM in the same zone.
std::uint64_t local_ms(int h, int m, int s = 0, int ms = 0, int day = 15) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // -1 makes mktime work out whether summer time applies; the zero from tm{} would claim
    // standard time and could shift the result by an hour in some zones.
    tm.tm_isdst = -1;
    // Widened before multiplying, since about 1.7 billion seconds times 1000 does not fit in 32
    // bits. Milliseconds are added afterwards because tm stops at seconds.
    return static_cast<std::uint64_t>(std::mktime(&tm)) * 1000 + static_cast<std::uint64_t>(ms);
}

// One event as the engine writes it; `line` renders it, `listed` is what the reply must hold.
struct Ev {
    std::string id;  // carried as the event name
    std::uint64_t ts;
    // Without a value the key is left out of the stored line, and the reply must show it as null.
    std::optional<std::string> direction = std::nullopt;
    std::optional<std::string> remote_host = std::nullopt;
    bool with_sid = true;

    // The object keeps insertion order, so the stored line has event before category while
    // listed() has category first: the reply's order must not come from the file. No local_host is
    // written, which is why the reply always holds null for it.
    std::string line() const {
        bj::object o;
        o["x_first"] = 1;  // not a field: dropped from the reply
        o["event"] = id;
        o["category"] = "Conn";
        o["timestamp"] = ts;
        if (direction) o["direction"] = *direction;
        if (with_sid) o["sid"] = "sid-" + id;
        if (remote_host) o["remote_host"] = *remote_host;
        o["remote_port"] = 5000;
        o["local_port"] = 1935;
        return bj::serialize(o);
    }
    // Built as text because the reply is compared byte for byte, key order included. Doubled
    // braces are fmt escapes for single ones. Ids and hosts are inserted without JSON escaping, so
    // they must not contain quotes or backslashes.
    std::string listed() const {
        auto text = [](const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : "null"; };
        return fmt::format(R"({{"category":"Conn","event":"{}","timestamp":{},"direction":{},"sid":{},)"
                           R"("remote_host":{},"local_host":null,"remote_port":5000,"local_port":1935}})",
                           id, ts, text(direction), with_sid ? fmt::format("\"sid-{}\"", id) : "null",
                           text(remote_host));
    }
};

const std::vector<Ev>& day_events() {
    static const std::vector<Ev> evs = {
        {"before", local_ms(9, 59, 59, 999), "in", "10.0.0.1"},
        {"first", local_ms(10, 0), "in", "10.0.0.1"},
        {"mid", local_ms(10, 3, 30), "IN", "10.0.0.10"},
        {"nohost", local_ms(10, 4), "out"},
        {"nosid", local_ms(10, 5), "out", "10.0.0.1", false},
        {"last", local_ms(10, 5, 59, 999), "in", "10.0.0.1"},
        {"after", local_ms(10, 6), "in", "10.0.0.1"},
        {"early", local_ms(0, 0), std::nullopt, "10.0.0.2"},
        {"late", local_ms(23, 59, 59, 999), std::nullopt, "10.0.0.2"},
    };
    return evs;
}

std::string conn_file() {
    const auto& evs = day_events();
    std::string out;
    for (std::size_t i = 0; i < evs.size(); ++i) {
        out += evs[i].line() + (i % 2 == 0 ? "\r\n" : "\n");  // CR LF and LF alike
        // The bad lines go in after "mid", so listing the later events proves that reading
        // continues past them. Those with a time carry 10:01, inside the main window, and would
        // show up in the reply if they were accepted.
        if (i == 2) {
            // lines that are not events, between real ones
            out += "\n";
            // The number is quoted, so the timestamp is text.
            out += fmt::format(R"({{"category":"Conn","event":"text_ts","timestamp":"{}"}})", local_ms(10, 1)) + "\n";
            // The same key appears twice in one object.
            out += fmt::format(R"({{"category":"Conn","event":"dup","event":"dup","timestamp":{}}})", local_ms(10, 1)) + "\n";
            // 70000 is above 65535, the highest port number.
            out += fmt::format(R"({{"category":"Conn","event":"port","timestamp":{},"remote_port":70000}})", local_ms(10, 1)) + "\n";
            out += fmt::format(R"({{"category":null,"event":"nullcat","timestamp":{}}})", local_ms(10, 1)) + "\n";
            // A complete object followed by stray text on the same line.
            out += fmt::format(R"({{"category":"Conn","event":"tail","timestamp":{}}} x)", local_ms(10, 1)) + "\n";
        }
    }
    return out;
}

// One server serves the whole suite. The tests send GET requests and change no file, so their
// order does not matter.
class CsServerEvent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zeri::test::OrvaneOptions opts;
        opts.templates = false;
        // The bait is the event "first" at 10:00, well inside the 00:00 to 23:59 window of the
        // bad-name cases. Reading any bait file would therefore turn an expected empty list into a
        // visible entry.
        const std::string bait = day_events()[1].line() + "\n";
        // A query maps to event/unKnow/unKnow/<date>/<category>.txt. The category ../../Conn would
        // climb from the day folder to event/unKnow/Conn.txt, and the category Conn.txt would
        // reach Conn.txt.txt, so both places hold bait.
        opts.files = {
            {"event/unKnow/unKnow/20240115/Conn.txt", conn_file()},
            {"event/unKnow/unKnow/20240115/Empty.txt", ""},
            // where a loose date or category would lead, so only the name checks keep them out
            {"event/unKnow/unKnow/2024AB15/Conn.txt", bait},
            {"event/unKnow/unKnow/20240115x/Conn.txt", bait},
            {"event/unKnow/unKnow/20240115/Conn.txt.txt", bait},
            {"event/unKnow/Conn.txt", bait},
            {"event/unKnow/unKnow/20240115/a b.txt", bait},
        };
        orvane_ = new Orvane(std::move(opts));
    }
    static void TearDownTestSuite() {
        delete orvane_;
        orvane_ = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences the pointer
    // unchecked.
    static Orvane& o() { return *orvane_; }
    static Orvane* orvane_;
};

Orvane* CsServerEvent::orvane_ = nullptr;

TEST_F(CsServerEvent, ListsTheWindowWithFilters) {
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    const std::string day = "category=Conn&date=20240115";
    const std::vector<Case> cases = {
        {day + "&start_time=10:00&end_time=10:05", {"first", "mid", "nohost", "nosid", "last"}},
        {day + "&start_time=10:05&end_time=10:05", {"nosid", "last"}},
        {day + "&start_time=10:06&end_time=10:05", {}},
        {day + "&start_time=xx:yy&end_time=xx:yy",
         {"before", "first", "mid", "nohost", "nosid", "last", "after", "early", "late"}},
        {day + "&start_time=00:00&end_time=00:00", {"early"}},
        {day + "&start_time=10:00&end_time=10:05&direction=in", {"first", "last"}},
        {day + "&start_time=10:00&end_time=10:05&direction=", {"first", "mid", "nohost", "nosid", "last"}},
        {day + "&start_time=10:00&end_time=10:05&direction=In", {}},
        {day + "&start_time=10:00&end_time=10:05&remote_host=10.0.0.1", {"first", "nosid", "last"}},
        {day + "&start_time=10:00&end_time=10:05&remote_host=10.0.0.10&direction=IN", {"mid"}},
        {day + "&start_time=10:00&end_time=10:05&remote_host=", {"first", "mid", "nohost", "nosid", "last"}},
        {day + "&start_time=10:00&end_time=10:05&unknown=1", {"first", "mid", "nohost", "nosid", "last"}},
        // no file, an empty file, and values no window or file can come from
        {"category=Other&date=20240115&start_time=00:00&end_time=23:59", {}},
        {"category=Empty&date=20240115&start_time=00:00&end_time=23:59", {}},
        {"category=Conn&date=20240116&start_time=00:00&end_time=23:59", {}},
        {"category=Conn&date=2024AB15&start_time=00:00&end_time=23:59", {}},
        {"category=Conn&date=20240115x&start_time=00:00&end_time=23:59", {}},
        {"category=Conn&date=2024011&start_time=00:00&end_time=23:59", {}},
        {"category=Conn.txt&date=20240115&start_time=00:00&end_time=23:59", {}},
        {"category=..%2F..%2FConn&date=20240115&start_time=00:00&end_time=23:59", {}},
        {"category=a%20b&date=20240115&start_time=00:00&end_time=23:59", {}},
        {"category=Conn&date=20240115&start_time=24:00&end_time=23:59", {}},
        {"category=Conn&date=20240115&start_time=00:00&end_time=23:60", {}},
    };
    // Expected entries are looked up by id with at(), which throws on an id that day_events()
    // lacks, so a misspelt case fails instead of passing.
    std::map<std::string, std::string> listed;
    for (const auto& e : day_events()) listed[e.id] = e.listed();
    for (const auto& c : cases) {
        auto r = o().cs("GET", "/v1/cs/server/event?" + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        std::string expected = R"({"code":200,"list":[)";
        // The comma goes before each entry but the first, so a case without ids expects "list":[].
        for (std::size_t i = 0; i < c.ids.size(); ++i) expected += (i ? "," : "") + listed.at(c.ids[i]);
        expected += "]}";
        EXPECT_EQ(r.body, expected) << c.query;
    }
}

// Leaving out a required key or repeating a known one is refused with 400 and a plain-text
// message, whereas an unknown key is ignored, as the window test shows. The second value of each
// pair is the key the message must name.
TEST_F(CsServerEvent, UnreadableQueriesAreRefusedByTheFramework) {
    for (const auto& [query, key] : std::vector<std::pair<std::string, std::string>>{
             {"date=20240115&start_time=00:00&end_time=23:59", "category"},
             {"category=Conn&start_time=00:00&end_time=23:59", "date"},
             {"category=Conn&date=20240115&end_time=23:59", "start_time"},
             {"category=Conn&date=20240115&start_time=00:00", "end_time"},
             {"category=Conn&date=20240115&start_time=00:00&end_time=23:59&direction=in&direction=out", "direction"},
             {"category=Conn&category=Conn&date=20240115&start_time=00:00&end_time=23:59", "category"},
         }) {
        auto r = o().cs("GET", "/v1/cs/server/event?" + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_TRUE(r.body.starts_with("Query deserialize error: ")) << r.body;
        EXPECT_NE(r.body.find(key), std::string::npos) << r.body;
    }
}

// Host figures vary by machine, so the test fixes the keys, their order and their kinds, and
// compares values only where uname gives the same facts.
TEST_F(CsServerEvent, HostInformation) {
    auto r = o().cs("GET", "/v1/cs/server/osInfo");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = bj::parse(r.body).as_object();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.begin()->key(), "code");
    EXPECT_EQ(v.at("code"), 200);
    const auto& data = v.at("data").as_object();

    // Boost.JSON reads a number without fraction or exponent as int64 when it fits, so a double
    // here means that even a whole amount must be written with a fraction, such as 16.0.
    const std::vector<std::pair<std::string, bj::kind>> keys = {
        {"os", bj::kind::string},          {"hostname", bj::kind::string}, {"arch", bj::kind::string},
        {"release", bj::kind::string},     {"totalmem", bj::kind::double_}, {"freemem", bj::kind::double_},
        {"avail", bj::kind::double_},      {"buffers", bj::kind::double_}, {"cached", bj::kind::double_},
        {"swap_total", bj::kind::double_}, {"swap_free", bj::kind::double_}, {"cpunum", bj::kind::int64},
        {"cpuspeed", bj::kind::double_},   {"proc_total", bj::kind::int64},
    };
    // Must stop the test on a mismatch, because the loop below indexes keys by the position in
    // data.
    ASSERT_EQ(data.size(), keys.size());
    std::size_t i = 0;
    for (const auto& [key, value] : data) {
        EXPECT_EQ(key, keys[i].first);
        EXPECT_EQ(value.kind(), keys[i].second) << key;
        ++i;
    }

    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(data.at("arch").as_string(), u.machine);
    EXPECT_EQ(data.at("os").as_string(), u.sysname);
    EXPECT_GT(data.at("cpunum").as_int64(), 0);
    EXPECT_GT(data.at("proc_total").as_int64(), 0);
    EXPECT_GT(data.at("totalmem").as_double(), 0.0);
    // two decimals at most
    const double total = data.at("totalmem").as_double();
    // Adding 0.5 and truncating rounds a positive value to the nearest whole: 15.53 gives 1553 on
    // both sides, 15.537 gives 1553.7 against 1554 and fails. The macro tolerates the tiny error
    // of binary multiplication.
    EXPECT_DOUBLE_EQ(total * 100, static_cast<double>(static_cast<long long>(total * 100 + 0.5)));
}

}  // namespace cs_server_event_test
