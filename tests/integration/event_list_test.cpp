// The event lists of one day's file, byte for byte, from the configuration server and through the
// REST server: the stream's events and the server-wide ones, for files from empty to a busy day.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/curl.h"
#include "support/json_blanks.h"
#include "support/orvane_fixture.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_list_test {

using zeri::test::Orvane;
using zeri::test::unblanked;

constexpr const char* kDay = "20240115";

// The receiver files events by the local clock, in the zone the server runs in.
std::uint64_t local_ms(int h, int m, int s = 0, int day = 15) { return zeri::test::local_ms(2024, 1, day, h, m, s); }

// A stream's "Process" event as the list writes it back: keys in the list's order, all present,
// so the line and its item are the same bytes. Every one is a warning (its first packet late).
std::string process(std::string_view stream, std::size_t i, std::uint64_t ts) {
    return fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"{}","timestamp":{},)"
                       R"("sid":"s{}","remote_host":"10.1.{}.{}","local_host":"10.0.0.9","remote_port":{},)"
                       R"("local_port":1935,"protocol":"RTMP","url":"rtmp://10.0.0.9/live/{}",)"
                       R"("detail":{{"duration":{},"abs_ts":{},"first_abs_ts":{},"drop":"","plus1":false}}}})",
                       stream, ts, i / 50, i / 256 % 256, i % 256, 40000 + i % 20000, stream, 10000 + i % 900,
                       40000 * i, 40000 * i + 501 + i % 300);
}

// A server-wide event, likewise its own item.
std::string server(std::size_t i, std::uint64_t ts) {
    return fmt::format(R"({{"category":"Conn","event":"Accept","timestamp":{},"direction":"in","sid":"c{}",)"
                       R"("remote_host":"10.2.{}.{}","local_host":"10.0.0.9","remote_port":{},"local_port":1935}})",
                       ts, i, i / 256 % 256, i % 256, 30000 + i % 20000);
}

using Make = std::string (*)(std::size_t i, std::uint64_t ts);

std::string process_cam(std::size_t i, std::uint64_t ts) { return process("cam", i, ts); }

// What a file holds and what its list must be, made alike for both kinds of event.
struct Day {
    std::string file;
    std::vector<std::string> items;
};

std::string list_of(const std::vector<std::string>& items) {
    std::string out = R"({"code":200,"list":[)";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    return out + "]}";
}

// `n` events of the day; every seventh line of them broken as the receiver or a crash leaves
// lines (not JSON, cut short, blank, CRLF ended, a field of the wrong type, outside the window).
Day many(Make make, std::size_t n) {
    Day d;
    const std::uint64_t ten = local_ms(10, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string line = make(i, ten + i);
        switch (i % 7) {
            case 1: d.file += "not json\n"; break;
            case 2: d.file += line.substr(0, line.size() / 2) + "\n"; break;
            case 3: d.file += "\n"; break;
            case 4:
                d.file += line + "\r\n";
                d.items.push_back(line);
                break;
            case 5: d.file += make(i, local_ms(10, 0, 0, 16)) + "\n"; break;  // the next day
            case 6: d.file += fmt::format(R"({{"category":"x","event":"y","timestamp":"{}"}})", ten) + "\n"; break;
            default:
                d.file += line + "\n";
                d.items.push_back(line);
        }
    }
    return d;
}

// The table: each file under a name of its own (a stream, or a server-wide category).
struct Case {
    std::string name;
    Day stream;   // event/live/<name>/<day>/Process.txt
    Day server;   // event/unKnow/unKnow/<day>/<name>.txt
    bool device = false;  // both are links to /dev/zero instead, a file that never ends
};

std::vector<Case> cases() {
    const std::uint64_t t = local_ms(12, 0);
    const std::string p = process("one", 0, t), s = server(0, t);
    std::vector<Case> out = {
        {"empty", {"", {}}, {"", {}}},
        {"one", {p + "\n", {p}}, {s + "\n", {s}}},
        // the receiver's last line may lack its end: whole, it is listed
        {"unended", {p, {p}}, {s, {s}}},
        // a half line at the end is one the receiver is writing: skipped
        {"half", {p + "\n" + p.substr(0, 100), {p}}, {s + "\n" + s.substr(0, 50), {s}}},
        // a line that is no UTF-8 makes the file unreadable: nothing is listed
        {"latin1", {p + "\n{\"category\":\"caf\xe9\"}\n" + p + "\n", {}}, {s + "\n\xff\n" + s + "\n", {}}},
        // lines of other shapes are written back in the list's form
        {"reshaped",
         {fmt::format(R"( {{"stream":"reshaped","app":"live","extra":[1,2],"event":"HlsCutTs","category":"Process",)"
                      R"("timestamp":{},"url":"caf\u00e9 \"x\"","detail":{{"first_abs_ts":2000,"abs_ts":1000,)"
                      R"("k":1.50,"plus1":false}}}} )"
                      "\n",
                      t),
          {fmt::format(R"({{"category":"Process","event":"HlsCutTs","app":"live","stream":"reshaped","timestamp":{},)"
                       R"("sid":null,"remote_host":null,"local_host":null,"remote_port":null,"local_port":null,)"
                       R"("protocol":null,"url":"café \"x\"","detail":{{"first_abs_ts":2000,"abs_ts":1000,)"
                       R"("k":1.5,"plus1":false}}}})",
                       t)}},
         {fmt::format(R"({{"timestamp":{},"event":"Accept","category":"Conn","x":{{}},"remote_port":7}})" "\n", t),
          {fmt::format(R"({{"category":"Conn","event":"Accept","timestamp":{},"direction":null,"sid":null,)"
                       R"("remote_host":null,"local_host":null,"remote_port":7,"local_port":null}})",
                       t)}}},
        // several megabytes, read and passed on a piece at a time
        {"many", many(process_cam, 30000), many(server, 30000)},
        // a line past a megabyte is a broken one, skipped without being held
        {"overlong", {p + "\n" + std::string((1u << 20) + 1, 'x') + "\n" + p + "\n", {p, p}},
         {s + "\n" + std::string((1u << 20) + 1, 'x') + "\n" + s + "\n", {s, s}}},
        // only a regular file is read: a device is no day of events
        {"device", {"", {}}, {"", {}}, true},
    };
    // the stream's lines name the stream they are filed under
    for (auto& c : out)
        if (c.name != "many" && c.name != "reshaped") {
            const std::string from = R"("stream":"one")", to = fmt::format(R"("stream":"{}")", c.name);
            for (std::string* text : {&c.stream.file}) {
                for (auto at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
                    text->replace(at, from.size(), to);
            }
            for (auto& item : c.stream.items) item.replace(item.find(from), from.size(), to);
        }
    return out;
}

class EventList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zeri::test::OrvaneOptions opts;
        for (const auto& c : cases()) {
            opts.files.push_back({stream_file(c.name), c.stream.file});
            opts.files.push_back({server_file(c.name), c.server.file});
        }
        orvane_ = new Orvane(std::move(opts));
        for (const auto& c : cases())
            if (c.device)
                for (const auto& file : {stream_file(c.name), server_file(c.name)}) {
                    std::filesystem::remove(orvane_->dir() / file);
                    std::filesystem::create_symlink("/dev/zero", orvane_->dir() / file);
                }
    }
    static std::string stream_file(std::string_view name) {
        return fmt::format("event/live/{}/{}/Process.txt", name, kDay);
    }
    static std::string server_file(std::string_view name) {
        return fmt::format("event/unKnow/unKnow/{}/{}.txt", kDay, name);
    }
    static void TearDownTestSuite() {
        delete orvane_;
        orvane_ = nullptr;
    }
    static Orvane* orvane_;
};

Orvane* EventList::orvane_ = nullptr;

// The reply of every route that lists a day's events, from the configuration server and relayed
// by the REST server, is the list of the file's events, byte for byte.
TEST_F(EventList, EveryRouteListsTheDayByteForByte) {
    const std::string window = "&start_time=00:00&end_time=23:59";
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string stream_query =
            fmt::format("stream_name={}&category=Process&date={}{}", c.name, kDay, window);
        const std::string server_query = fmt::format("category={}&date={}{}", c.name, kDay, window);
        const struct {
            const char* route;
            zeri::test::CurlResponse reply;
            const Day& day;
            bool blanks;  // the configuration server's own list, with the blanks of a slow piece
        } routes[] = {
            {"configuration server, stream", orvane_->cs("GET", "/v1/cs/apps/live/event?" + stream_query), c.stream,
             true},
            {"REST server, stream", orvane_->rs("GET", "/v1/apps/live/event?" + stream_query), c.stream, false},
            {"configuration server, server-wide", orvane_->cs("GET", "/v1/cs/server/event?" + server_query),
             c.server, true},
            {"REST server, server-wide", orvane_->rs("GET", "/v1/server/event?direction=&" + server_query),
             c.server, false},
        };
        for (const auto& r : routes) {
            SCOPED_TRACE(r.route);
            EXPECT_EQ(r.reply.status, 200) << r.reply.error;
            EXPECT_EQ(r.reply.header("content-type").value_or(""), "application/json");
            const std::string expected = list_of(r.day.items);
            const std::string body = r.blanks ? unblanked(r.reply.body) : r.reply.body;
            EXPECT_TRUE(body == expected)
                << body.size() << " bytes instead of " << expected.size() << "\n"
                << body.substr(0, 400) << "\ninstead of\n"
                << expected.substr(0, 400);
        }
    }
}

// A stream's events from `from` on, `to` excluded, each listed, added to the day.
void add_listed(Day& day, std::string_view stream, std::size_t from, std::size_t to, std::uint64_t (*at)(std::size_t)) {
    for (std::size_t i = from; i < to; ++i) {
        day.items.push_back(process(stream, i, at(i)));
        day.file += day.items.back();
        day.file += '\n';
    }
}

// Twenty events a millisecond from ten o'clock on.
std::uint64_t busy_at(std::size_t i) { return local_ms(10, 0) + i / 20; }

// A server whose stream `stream` has the events of `file` on the day, run with `env`.
std::unique_ptr<Orvane> serving_day(std::string_view stream, std::string file,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    zeri::test::OrvaneOptions opts;
    opts.files.push_back({fmt::format("event/live/{}/{}/Process.txt", stream, kDay), std::move(file)});
    opts.env = std::move(env);
    return std::make_unique<Orvane>(std::move(opts));
}

// The query of the stream's events of the day from `start` (hh:mm) to its end.
std::string day_query(std::string_view stream, std::string_view start = "00:00") {
    return fmt::format("stream_name={}&category=Process&date={}&start_time={}&end_time=23:59", stream, kDay, start);
}

// A busy day, beyond what the REST server would hold of an answer (64 MiB), reaches the client
// whole through it.
TEST(EventListBusyDay, ReachesTheClientThroughTheRestServer) {
    Day day;
    add_listed(day, "busy", 0, 200000, busy_at);
    const std::string expected = list_of(day.items);
    ASSERT_GT(expected.size(), 64u << 20);
    const auto o = serving_day("busy", std::move(day.file));

    zeri::test::CurlRequest req;
    req.url = o->rest_url("/v1/apps/live/event?" + day_query("busy"));
    req.timeout = std::chrono::minutes(5);
    const auto r = zeri::test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size();
}

// A day's list read through the REST server by a client that takes it slowly but steadily,
// slower than a third of a send buffer (4 MiB at most) drains within the write limit: the relay
// keeps the configuration server's reply moving at the client's pace, and the list comes whole,
// over HTTP/1.1 and HTTP/2.
TEST(EventListSlowReader, ReadsTheWholeListThroughTheRestServer) {
    Day day;
    add_listed(day, "slow", 0, 40000, busy_at);  // about 16 MB, past what the sockets on the way hold
    const std::string expected = list_of(day.items);
    // 250 KB/s for 4 s is 1 MB, under that third. The limit leaves a sanitized build on a busy
    // machine room: the relay reads on at its client's pace, and the configuration server sees
    // its reply taken only whenever the relay's receive buffer has room for a good part of itself.
    const auto o = serving_day("slow", std::move(day.file), {{"ZERI_PERIODS", "reply_idle=4000"}});

    for (const auto version : {zeri::test::HttpVersion::Http11, zeri::test::HttpVersion::Http2PriorKnowledge}) {
        SCOPED_TRACE(version == zeri::test::HttpVersion::Http11 ? "HTTP/1.1" : "HTTP/2");
        zeri::test::CurlRequest req;
        req.url = o->rest_url("/v1/apps/live/event?" + day_query("slow"));
        req.version = version;
        req.timeout = std::chrono::minutes(5);
        req.receive_buffer = 32 * 1024;
        req.body_reserve = expected.size() + 4096;
        // 4 KiB every 16 ms, about 250 KB/s, for the first 2 MB, paced by the clock: small pieces
        // (a busy machine hands them over so) slow it down no further; then as fast as it goes
        std::optional<std::chrono::steady_clock::time_point> began;
        req.on_data = [&began](std::size_t received) {
            if (!began) began = std::chrono::steady_clock::now();
            if (received < (2u << 20)) std::this_thread::sleep_until(*began + std::chrono::milliseconds(16) * (received / 4096));
        };
        const auto r = zeri::test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size();
    }
}

// A sparse day: a long run of events outside the window between the listed ones. The
// configuration server shows it is alive while it reads through them, so the REST server's
// relay, whose idle limit is shorter than that run takes, passes the list on whole: the list the
// configuration server gives, without the blanks it sent meanwhile.
TEST(EventListSparseDay, ComesWholeThroughTheRestServer) {
    const auto one_a_millisecond = [](std::size_t i) { return local_ms(10, 0) + i; };
    const std::uint64_t five = local_ms(5, 0);
    Day day;
    add_listed(day, "sparse", 0, 6000, one_a_millisecond);
    // short lines: quick to check when the file is opened, a while to read through one by one
    for (std::size_t i = 0; i < 400000; ++i)
        day.file += fmt::format(R"({{"category":"Process","event":"HlsCutTs","timestamp":{}}})", five + i / 100) + '\n';
    add_listed(day, "sparse", 6000, 12000, one_a_millisecond);
    const std::string expected = list_of(day.items);
    const auto o = serving_day("sparse", std::move(day.file), {{"ZERI_PERIODS", "relay_deadline_config=3000"}});

    const std::string query = day_query("sparse", "09:00");
    zeri::test::CurlRequest req;
    req.url = o->rest_url("/v1/apps/live/event?" + query);
    req.timeout = std::chrono::minutes(5);
    const auto started = std::chrono::steady_clock::now();
    const auto r = zeri::test::curl_perform(req);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size();
    // the run outside the window took longer to read than the relay may idle
    EXPECT_GT(took, std::chrono::milliseconds(3000));

    const auto own = o->cs("GET", "/v1/cs/apps/live/event?" + query);
    EXPECT_EQ(own.status, 200);
    EXPECT_TRUE(unblanked(own.body) == expected) << own.body.size() << " bytes";
    EXPECT_NE(own.body.find(' '), std::string::npos) << "no blank sent meanwhile";
}

}  // namespace event_list_test
