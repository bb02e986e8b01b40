// The event lists of one day's file, byte for byte, from the configuration server and through the
// REST server: the stream's events and the server-wide ones, for files from empty to a busy day.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <csignal>
#include <map>
#include <vector>

#include "support/curl.h"
#include "support/json_blanks.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/raw_client.h"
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

// The blanks of a configuration server's list outside its strings, each sent after a second
// without a piece: those before its first item (while its file was checked), and the most in a
// row after that (its longest stretch without an item while it was read).
struct Blanks {
    std::size_t before_first = 0;
    std::size_t most_after_first = 0;
};

Blanks blanks_of(std::string_view body) {
    constexpr std::string_view head = R"({"code":200,"list":[)";
    Blanks b;
    if (!body.starts_with(head)) return b;
    body.remove_prefix(head.size());
    b.before_first = std::min(body.find_first_not_of(' '), body.size());
    std::size_t row = 0;
    zeri::test::walk_json_text(body.substr(b.before_first), [&](char c, bool between) {
        row = between && c == ' ' ? row + 1 : 0;
        b.most_after_first = std::max(b.most_after_first, row);
    });
    return b;
}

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

// The file of the stream's events of the day, under the server's working directory.
std::string day_file(std::string_view stream, std::string_view category = "Process", std::string_view day = kDay) {
    return fmt::format("event/live/{}/{}/{}.txt", stream, day, category);
}

// A server whose stream `stream` has the events of `file` on the day, run with `env`.
std::unique_ptr<Orvane> serving_day(std::string_view stream, std::string file,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    zeri::test::OrvaneOptions opts;
    opts.files.push_back({day_file(stream), std::move(file)});
    opts.env = std::move(env);
    return std::make_unique<Orvane>(std::move(opts));
}

// Lays the file of the stream's events of the day down anew (no list of it under way), as `write`
// makes it: written as it is made, a fast machine's long day is hundreds of megabytes.
void lay_day(const Orvane& o, std::string_view stream, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(o.dir() / day_file(stream), std::ios::binary | std::ios::trunc);
    write(out);
    ASSERT_TRUE(out.flush()) << "the day could not be written";
}

// The relay's idle limit in the tests of long days, shorter than they take to read: blanks, one a
// second, keep the relay going.
constexpr std::size_t kRelayLimitSeconds = 3;
const std::pair<std::string, std::string> kShortRelayLimit{"ZERI_PERIODS", "relay_deadline_config=3000"};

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
    // Some 70 MB through two servers take a sanitized build on a busy machine minutes, but they
    // come steadily: only a transfer that stops fails. The longest silence is while the day is
    // checked before its list (the relay passes no blanks on), seconds on such a machine.
    req.timeout = std::chrono::milliseconds::zero();
    req.stall_limit = std::chrono::minutes(2);
    const auto r = zeri::test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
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
// configuration server gives, without the blanks it sent meanwhile. The run grows until the
// configuration server's own list shows, by its blanks in a row, that it outlasted that limit, up
// to a length that would take six times that limit to read at the speed the first length was read:
// any machine's speed gets there.
TEST(EventListSparseDay, ComesWholeThroughTheRestServer) {
    const auto one_a_millisecond = [](std::size_t i) { return local_ms(10, 0) + i; };
    const std::uint64_t five = local_ms(5, 0);
    const auto o = serving_day("sparse", "", {kShortRelayLimit});
    const std::string query = day_query("sparse", "09:00");
    Day before, after;
    add_listed(before, "sparse", 0, 6000, one_a_millisecond);
    add_listed(after, "sparse", 6000, 12000, one_a_millisecond);
    std::vector<std::string> items = before.items;
    items.insert(items.end(), after.items.begin(), after.items.end());
    const std::string expected = list_of(items);
    std::size_t most = 0;
    std::optional<std::size_t> longest;
    for (std::size_t run = 400000; most <= kRelayLimitSeconds && run <= longest.value_or(run); run *= 2) {
        SCOPED_TRACE(fmt::format("{} lines outside the window", run));
        lay_day(*o, "sparse", [&](std::ostream& out) {
            out << before.file;
            // short lines: quick to check when the file is opened, a while to read through one by one
            for (std::size_t i = 0; i < run; ++i)
                out << fmt::format(R"({{"category":"Process","event":"HlsCutTs","timestamp":{}}})", five + i / 100) << '\n';
            out << after.file;
        });

        zeri::test::CurlRequest req;
        req.url = o->rest_url("/v1/apps/live/event?" + query);
        req.timeout = std::chrono::minutes(5);
        const auto r = zeri::test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size();

        const auto asked = std::chrono::steady_clock::now();
        const auto own = o->cs("GET", "/v1/cs/apps/live/event?" + query);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(own.status, 200);
        EXPECT_TRUE(unblanked(own.body) == expected) << own.body.size() << " bytes";
        most = blanks_of(own.body).most_after_first;
        if (!longest) {
            const std::chrono::duration<double> read_at_most = std::chrono::seconds(6 * kRelayLimitSeconds);
            longest =
                static_cast<std::size_t>(static_cast<double>(run) * (read_at_most / std::max(took, read_at_most / 1000)));
        }
    }
    EXPECT_GT(most, kRelayLimitSeconds) << "the run outside the window never outlasted the relay's limit";
}

// A stream's day of `head`, then `hole` bytes of nothing (zeros: one overlong line, no event),
// then `tail`: laid sparse where nothing costs no memory to read (a tmpfs, where there is one) and
// linked as the day's file. Removed when it goes.
class HoleDay {
public:
    HoleDay(const Orvane& o, std::string_view stream, std::string_view head, std::uint64_t hole,
            std::string_view tail, std::string_view category = "Process") {
        const std::filesystem::path shm = "/dev/shm";
        path_ = (std::filesystem::is_directory(shm) ? shm : o.dir()) /
                fmt::format("orvane-day-{}-{}-{}-{}", ::getpid(), stream, category, hole);
        {
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            out << head;
        }
        std::filesystem::resize_file(path_, head.size() + hole);
        std::ofstream(path_, std::ios::binary | std::ios::app) << tail;
        const auto day = o.dir() / day_file(stream, category);
        std::filesystem::create_directories(day.parent_path());
        std::filesystem::remove(day);
        std::filesystem::create_symlink(path_, day);
    }
    ~HoleDay() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    HoleDay(const HoleDay&) = delete;
    HoleDay& operator=(const HoleDay&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A long day's head goes out before its file is checked, and blanks while the check runs: the
// REST server's relay, whose idle limit is shorter than the check takes, passes the list on whole,
// and a file that fails its check as the empty list. The day's run of nothing grows until the
// configuration server's own list shows, by its blanks before the first item, that the check
// outlasted that limit.
TEST(EventListLongDay, TheHeadGoesOutBeforeTheCheck) {
    const auto o = serving_day("long", "", {kShortRelayLimit});
    const std::string query = day_query("long");
    for (const bool unsound : {false, true}) {
        SCOPED_TRACE(unsound ? "a line that is no UTF-8 at its end" : "sound");
        Day first, last;
        add_listed(first, "long", 0, 100, busy_at);
        add_listed(last, "long", 100, 200, busy_at);
        if (unsound) last.file += "caf\xe9\n";
        std::vector<std::string> items;  // a file that fails its check lists nothing
        if (!unsound) {
            items = first.items;
            items.insert(items.end(), last.items.begin(), last.items.end());
        }
        const std::string expected = list_of(items);
        std::size_t before_first = 0;
        for (std::uint64_t hole = std::uint64_t{16} << 30; before_first <= kRelayLimitSeconds && hole <= (std::uint64_t{1} << 40);
             hole *= 4) {
            SCOPED_TRACE(fmt::format("{} GiB of nothing", hole >> 30));
            const HoleDay day(*o, "long", first.file + "\n", hole, "\n" + last.file);

            zeri::test::CurlRequest req;
            req.url = o->rest_url("/v1/apps/live/event?" + query);
            req.timeout = std::chrono::minutes(10);
            const auto r = zeri::test::curl_perform(req);
            ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes instead of " << expected.size() << ": "
                                            << r.body.substr(0, 200);

            zeri::test::CurlRequest own_req;
            own_req.url = o->config_url("/v1/cs/apps/live/event?" + query);
            own_req.timeout = std::chrono::minutes(10);
            const auto own = zeri::test::curl_perform(own_req);
            ASSERT_TRUE(own.ok()) << own.error;
            EXPECT_EQ(own.status, 200);
            EXPECT_TRUE(unblanked(own.body) == expected) << own.body.size() << " bytes: " << own.body.substr(0, 200);
            before_first = blanks_of(own.body).before_first;
        }
        EXPECT_GT(before_first, kRelayLimitSeconds) << "the check never outlasted the relay's limit";
    }
}

// How many descriptors of the process have the file at `path` open.
std::size_t open_count(pid_t pid, const std::filesystem::path& path) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
        if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
    return n;
}

// Whether the process has the file at `path` open.
bool holds_open(pid_t pid, const std::filesystem::path& path) { return open_count(pid, path) > 0; }

// The stream's list of the day asked directly and through the REST server: the server's port
// and the request target.
struct ListRoute {
    const char* name;
    std::uint16_t port;
    std::string target;
    std::string headers = {};  // more header lines, each ended by CRLF
};
std::vector<ListRoute> list_routes(const Orvane& o, std::string_view stream) {
    const std::string query = day_query(stream);
    return {{"directly", o.config_port(), "/v1/cs/apps/live/event?" + query},
            {"through the REST server", o.rest_port(), "/v1/apps/live/event?" + query}};
}

// The queries of a stream's day: its HLS report and its playback statistics.
std::string report_query(std::string_view stream);
std::string statistic_query(std::string_view stream, std::string_view from = kDay, std::string_view to = kDay);

// A client that leaves while the configuration server sends only blanks (its steps read through a
// long run without an event; here the check of a day of terabytes of nothing) is seen, directly
// and through the REST server, whose relay then closes its own request: the configuration server
// stops reading the day. So do a day's HLS report and its statistics, which answer only once read.
TEST(EventListDepartedClient, TheDayIsReadNoFurther) {
    Day listed;
    add_listed(listed, "gone", 0, 100, busy_at);
    const auto o = serving_day("gone", "");
    const HoleDay day(*o, "gone", listed.file + "\n", std::uint64_t{8} << 40, "");
    const HoleDay played(*o, "gone", "", std::uint64_t{8} << 40, "\n", "Playback");
    const auto path = std::filesystem::canonical(day.path());
    const auto played_path = std::filesystem::canonical(played.path());
    const pid_t pid = o->process().pid();
    const std::string query = day_query("gone");
    const struct {
        const char* name;
        std::uint16_t port;
        std::string target;
        const std::filesystem::path& file;
    } rows[] = {
        {"list, directly", o->config_port(), "/v1/cs/apps/live/event?" + query, path},
        {"list, through the REST server", o->rest_port(), "/v1/apps/live/event?" + query, path},
        {"HLS report, directly", o->config_port(), "/v1/cs/apps/live/eventReport?" + report_query("gone"), path},
        {"HLS report, through the REST server", o->rest_port(), "/v1/apps/live/eventReport?" + report_query("gone"), path},
        {"statistics", o->rest_port(), "/v1/apps/live/playback/statistic?" + statistic_query("gone"), played_path},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            zeri::test::RawClient client(row.port);
            ASSERT_TRUE(client.ok());
            client.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", row.target));
            ASSERT_TRUE(zeri::test::eventually([&] { return holds_open(pid, row.file); }));
        }  // closed
        EXPECT_TRUE(zeri::test::eventually([&] { return !holds_open(pid, row.file); }));
    }
}

// How long the servers wait for a reader that takes nothing, in the tests of slow and stopped
// readers below: short, so that several times it pass within seconds.
constexpr std::size_t kReplyIdleSeconds = 3;
const std::pair<std::string, std::string> kShortReplyIdle{"ZERI_PERIODS",
                                                          fmt::format("reply_idle={}", kReplyIdleSeconds * 1000)};

// A server whose stream `stream` has a day of about 7 MB, more than the sockets and the relay's
// read-ahead on the way hold: its list is still being made while its reader reads slowly or not
// at all. The list it gives, and the day's file as the server opens it.
struct LongList {
    std::unique_ptr<Orvane> server;
    std::string expected;
    std::filesystem::path day;
};
LongList serving_long_list(std::string_view stream) {
    Day day;
    add_listed(day, stream, 0, 20000, busy_at);
    LongList out;
    out.expected = list_of(day.items);
    out.server = serving_day(stream, std::move(day.file), {kShortReplyIdle});
    out.day = std::filesystem::canonical(out.server->dir() / day_file(stream));
    return out;
}

// A client that takes a day's list through the REST server at 4 KB/s for several times the limit,
// then the rest as fast as it goes. The relay takes the configuration server's reply only as its
// read-ahead makes room, tens of kilobytes at a time, far apart at that pace; yet that reply is
// not cut (the day is still being read when the slow part ends), and the list comes whole.
TEST(EventListSlowReader, AFewKilobytesASecondAreNoStall) {
    const auto list = serving_long_list("crawl");
    const pid_t pid = list.server->process().pid();
    constexpr std::size_t kRate = 4096;  // bytes a second
    constexpr std::size_t kSlowPart = 5 * kReplyIdleSeconds * kRate;

    zeri::test::CurlRequest req;
    req.url = list.server->rest_url("/v1/apps/live/event?" + day_query("crawl"));
    req.timeout = std::chrono::minutes(5);
    req.receive_buffer = 2048;  // every few kilobytes taken open its window: the REST server sees them go
    req.body_reserve = list.expected.size() + 4096;
    std::optional<std::chrono::steady_clock::time_point> began;
    std::optional<bool> day_read_on;
    req.on_data = [&](std::size_t received) {
        if (!began) began = std::chrono::steady_clock::now();
        if (received < kSlowPart)
            std::this_thread::sleep_until(*began + std::chrono::microseconds(received * 1000000 / kRate));
        else if (!day_read_on)
            day_read_on = holds_open(pid, list.day);
    };
    const auto r = zeri::test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error << " after " << r.body.size() << " bytes";
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == list.expected) << r.body.size() << " bytes instead of " << list.expected.size();
    EXPECT_EQ(day_read_on, true) << "the list was made before its reader fell behind";
}

// A client that takes the head of a day's list and then nothing, directly and through the REST
// server, is cut off by the server it reads from, which logs so naming it, and the configuration
// server lets the day go. So is one that says it is a relay: only the REST server's own relay goes
// untimed.
TEST(EventListStoppedReader, IsCutAndTheDayLetGo) {
    const auto list = serving_long_list("stopped");
    Orvane& o = *list.server;
    const pid_t pid = o.process().pid();
    auto routes = list_routes(o, "stopped");
    routes.push_back({"directly, with a relay's header of its own", o.config_port(), routes.front().target,
                      "Zeri-Relay: 1\r\n"});
    for (const auto& row : routes) {
        SCOPED_TRACE(row.name);
        zeri::test::RawClient client(row.port, 2048);
        ASSERT_TRUE(client.ok());
        client.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", row.target, row.headers));
        std::string reply = client.read_some();
        ASSERT_FALSE(reply.empty());
        ASSERT_TRUE(zeri::test::eventually([&] { return holds_open(pid, list.day); }));
        const std::string cut = fmt::format("the reply to 127.0.0.1:{} was cut off : the client took nothing for {} ms",
                                            client.local_port(), kReplyIdleSeconds * 1000);
        EXPECT_TRUE(zeri::test::eventually([&] { return o.read("logs/zeri-error.log").find(cut) != std::string::npos; }));
        EXPECT_TRUE(zeri::test::eventually([&] { return !holds_open(pid, list.day); }));
        bool closed = false;
        reply += client.read_all(&closed);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(reply.ends_with("\r\n0\r\n\r\n")) << "the list ended as a whole one";
    }
}

// The relay limit of the busy servers: short work through busy pools comes well within it.
// ThreadSanitizer makes every slice several times slower, and more so with another run beside it,
// so it has four times as long there.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kBusyRelayLimit = "relay_deadline_config=10000";
#else
constexpr const char* kBusyRelayLimit = "relay_deadline_config=2500";
#endif

// A server with two threads to each pool and the busy relay limit, `files` laid down in its
// working directory, whose VOD application serves a.mp4 from `storage`.
std::unique_ptr<Orvane> busy_server(const zeri::test::TempDir& storage, std::vector<std::pair<std::string, std::string>> files) {
    std::filesystem::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::Plain), storage.path() / "a.mp4");
    zeri::test::OrvaneOptions opts;
    opts.files = std::move(files);
    opts.files.emplace_back(
        "conf/vod/application.json",
        fmt::format(R"({{"app_type":"vod","created":"20240101","storage_dir":"{}","hls":{{}},"security":{{}}}})",
                    storage.path().string()));
    opts.env = {{"ZERI_WORKER_THREADS", "2"}, {"ZERI_PERIODS", kBusyRelayLimit}};
    return std::make_unique<Orvane>(std::move(opts));
}

// With two threads to a pool, both threads that check days held by the checks of a day of
// terabytes for clients that stay (the day ends in a line that is no UTF-8, so a check that ended
// would close the day and end its list): a small day's list comes whole from the configuration
// server and through the REST server, a VOD file's first playlist comes, and a long day's list
// comes whole both ways, all while both checks still hold the huge day open.
TEST(EventListBusyChecks, ShortWorkIsAnsweredWhileEveryDayCheckIsHeld) {
    Day small, first, last;
    add_listed(small, "small", 0, 100, busy_at);
    add_listed(first, "long", 0, 2000, busy_at);
    add_listed(last, "long", 2000, 4000, busy_at);
    std::vector<std::string> long_items = first.items;
    long_items.insert(long_items.end(), last.items.begin(), last.items.end());
    const zeri::test::TempDir storage;
    const auto server = busy_server(storage, {{day_file("small"), small.file}, {day_file("huge"), ""}, {day_file("long"), ""}});
    Orvane& o = *server;
    const HoleDay huge(o, "huge", "", std::uint64_t{8} << 40, "\ncaf\xe9\n");
    const HoleDay long_day(o, "long", first.file, std::uint64_t{64} << 20, "\n" + last.file);
    const auto huge_path = std::filesystem::canonical(huge.path());
    const pid_t pid = o.process().pid();
    constexpr std::string_view head = R"({"code":200,"list":[)";
    const auto get = [](std::string url) {
        zeri::test::CurlRequest req;
        req.url = std::move(url);
        req.timeout = std::chrono::minutes(1);  // only a bound on an answer that never comes
        return zeri::test::curl_perform(req);
    };

    std::vector<std::unique_ptr<zeri::test::RawClient>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(std::make_unique<zeri::test::RawClient>(o.config_port(), 0, std::chrono::seconds(60)));
        holders.back()->send(fmt::format("GET /v1/cs/apps/live/event?{} HTTP/1.1\r\nHost: x\r\n\r\n", day_query("huge")));
        std::string got;
        while (got.find(head) == std::string::npos) {
            const std::string some = holders.back()->read_some();
            ASSERT_FALSE(some.empty()) << got;
            got += some;
        }
    }
    ASSERT_TRUE(zeri::test::eventually([&] { return open_count(pid, huge_path) == 2; }));
    const auto still_held = [&] { return open_count(pid, huge_path) == 2; };

    const struct {
        const char* name;
        std::string url;
    } small_rows[] = {
        {"configuration server", o.config_url("/v1/cs/apps/live/event?" + day_query("small"))},
        {"REST server", o.rest_url("/v1/apps/live/event?" + day_query("small"))},
    };
    for (const auto& row : small_rows) {
        SCOPED_TRACE(row.name);
        const auto r = get(row.url);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_TRUE(r.body == list_of(small.items)) << r.body.substr(0, 200);
        EXPECT_TRUE(r.header("content-length").has_value());
        EXPECT_TRUE(still_held());
    }

    const auto playlist = get(fmt::format("http://127.0.0.1:{}/vod/a.mp4/playlist.m3u8", o.vod_port()));
    EXPECT_EQ(playlist.status, 200) << playlist.error;
    EXPECT_TRUE(playlist.body.starts_with("#EXTM3U")) << playlist.body.substr(0, 200);
    EXPECT_TRUE(still_held());

    // The long day through the REST server and from the configuration server itself: its head at
    // once, its check a slice at a time among the huge ones', its list whole.
    for (const auto& url : {o.rest_url("/v1/apps/live/event?" + day_query("long")),
                            o.config_url("/v1/cs/apps/live/event?" + day_query("long"))}) {
        SCOPED_TRACE(url);
        const auto r = get(url);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_TRUE(unblanked(r.body) == list_of(long_items)) << r.body.size() << ": " << r.body.substr(0, 200);
        EXPECT_TRUE(still_held());
    }
    holders.clear();  // the holders leave: their checks stop
    EXPECT_TRUE(zeri::test::eventually([&] { return open_count(pid, huge_path) == 0; }));
}

// A playback session's opening or closing as the engine writes it into a day's Playback file.
std::string playback(std::size_t i, std::uint64_t ts) {
    return fmt::format(R"({{"category":"Playback","event":"{}","timestamp":{},"protocol":"{}","sid":"p{}",)"
                       R"("remote_host":"10.3.0.{}"}})",
                       i % 2 == 0 ? "Accept" : "SessionDestory", ts + (i % 2) * 1000 * (i % 17), i % 3 == 0 ? "HLS" : "RTMP",
                       i / 2, i / 2 % 7);
}

std::string report_query(std::string_view stream) {
    return fmt::format("stream_name={}&category=Process&date={}", stream, kDay);
}
std::string statistic_query(std::string_view stream, std::string_view from, std::string_view to) {
    return fmt::format("stream_name={}&start_date={}&end_date={}", stream, from, to);
}
// The statistics' request of `query` as a client of its own sends it.
std::string statistic_request(std::string_view query) {
    return fmt::format("GET /v1/apps/live/playback/statistic?{} HTTP/1.1\r\nHost: x\r\n\r\n", query);
}

// Clients that stay, each waiting for the reply to its request to the server at `port`.
struct Holders {
    std::vector<std::unique_ptr<zeri::test::RawClient>> clients;
    void add(std::uint16_t port, const std::string& target) {
        clients.push_back(std::make_unique<zeri::test::RawClient>(port, 0, std::chrono::seconds(60)));
        clients.back()->send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
    }
};

// Every thread of the pools that read days busy with passes through days of a terabyte and more
// for clients that stay (two lists' checks, two HLS reports, two days' statistics, more passes
// than threads): a small day's list and its HLS report come from the configuration server and
// through the REST server, a VOD file's first playlist comes, and so do the small day's
// statistics; a day as small but for a long run of nothing in it comes whole by each of them; all
// while every huge pass still holds its day. Once their clients leave, the huge days are let go.
TEST(EventDayPasses, ShortWorkIsAnsweredWhileEveryPassHoldsAThread) {
    Day small;
    add_listed(small, "small", 0, 100, busy_at);
    std::string played;
    for (std::size_t i = 0; i < 60; ++i) played += playback(i, busy_at(i)) + "\n";
    const auto half = [](const std::string& file) { return file.find('\n', file.size() / 2) + 1; };
    const zeri::test::TempDir storage;
    const auto server = busy_server(storage, {{day_file("small"), small.file}, {day_file("small", "Playback"), played}});
    Orvane& o = *server;
    const HoleDay huge(o, "huge", "", std::uint64_t{8} << 40, "\ncaf\xe9\n");
    const HoleDay huge_played(o, "huge", "", std::uint64_t{8} << 40, "\n", "Playback");
    // the small day's lines, a run of nothing amid them
    constexpr std::uint64_t kRun = std::uint64_t{256} << 20;
    const HoleDay long_day(o, "long", small.file.substr(0, half(small.file)), kRun, "\n" + small.file.substr(half(small.file)));
    const HoleDay long_played(o, "long", played.substr(0, half(played)), kRun, "\n" + played.substr(half(played)),
                              "Playback");
    const auto huge_path = std::filesystem::canonical(huge.path());
    const auto huge_played_path = std::filesystem::canonical(huge_played.path());
    const pid_t pid = o.process().pid();

    Holders holders;
    for (int i = 0; i < 2; ++i) {
        holders.add(o.config_port(), "/v1/cs/apps/live/event?" + day_query("huge"));
        holders.add(o.config_port(), "/v1/cs/apps/live/eventReport?" + report_query("huge"));
        holders.add(o.rest_port(), "/v1/apps/live/playback/statistic?" + statistic_query("huge"));
    }
    // at least as many passes as threads under way, and none of them over
    const auto still_held = [&] {
        return open_count(pid, huge_path) >= 2 && open_count(pid, huge_played_path) == 2;
    };
    ASSERT_TRUE(zeri::test::eventually(still_held));

    const auto get = [](std::string url) {
        zeri::test::CurlRequest req;
        req.url = std::move(url);
        req.timeout = std::chrono::minutes(1);  // only a bound on an answer that never comes
        return zeri::test::curl_perform(req);
    };
    // The small day's answers, each checked on its own, then the long day's, each the same.
    std::map<std::string, std::string> answers;
    for (const std::string stream : {"small", "long"}) {
        const struct {
            const char* name;
            std::string url;
        } rows[] = {
            {"list, configuration server", o.config_url("/v1/cs/apps/live/event?" + day_query(stream))},
            {"list, REST server", o.rest_url("/v1/apps/live/event?" + day_query(stream))},
            {"HLS report, configuration server", o.config_url("/v1/cs/apps/live/eventReport?" + report_query(stream))},
            {"HLS report, REST server", o.rest_url("/v1/apps/live/eventReport?" + report_query(stream))},
            {"statistics", o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query(stream))},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(fmt::format("{} day, {}", stream, row.name));
            const auto r = get(row.url);
            ASSERT_EQ(r.status, 200) << r.error << r.body.substr(0, 200);
            const std::string body = unblanked(r.body);
            if (stream == "small") {
                answers[row.name] = body;
                if (std::string_view(row.name).starts_with("list")) {
                    EXPECT_TRUE(body == list_of(small.items)) << body.substr(0, 200);
                }
                if (std::string_view(row.name).starts_with("HLS")) {
                    EXPECT_NE(body.find(R"("segmentCount":100,)"), std::string::npos) << body.substr(0, 200);
                }
                if (std::string_view(row.name) == "statistics") {
                    EXPECT_NE(body.find(R"("total_count":30,)"), std::string::npos) << body.substr(0, 400);
                }
            } else {
                EXPECT_TRUE(body == answers[row.name]) << body.substr(0, 200);
            }
            EXPECT_TRUE(still_held());
        }
    }
    const auto playlist = get(fmt::format("http://127.0.0.1:{}/vod/a.mp4/playlist.m3u8", o.vod_port()));
    EXPECT_EQ(playlist.status, 200) << playlist.error;
    EXPECT_TRUE(playlist.body.starts_with("#EXTM3U")) << playlist.body.substr(0, 200);
    EXPECT_TRUE(still_held());

    holders.clients.clear();  // the holders leave
    EXPECT_TRUE(zeri::test::eventually([&] {
        return open_count(pid, huge_path) == 0 && open_count(pid, huge_played_path) == 0;
    }));
}

// A graceful stop while the HLS reports and statistics of days of terabytes are read for clients
// that stay: the passes stop with their connections, and the process exits, long before it could
// have read them.
TEST(EventDayPasses, AGracefulStopEndsThem) {
    Orvane o;
    const HoleDay huge(o, "huge", "", std::uint64_t{8} << 40, "\n");
    const HoleDay huge_played(o, "huge", "", std::uint64_t{8} << 40, "\n", "Playback");
    const auto huge_path = std::filesystem::canonical(huge.path());
    const auto huge_played_path = std::filesystem::canonical(huge_played.path());
    Holders holders;
    for (int i = 0; i < 2; ++i) {
        holders.add(o.config_port(), "/v1/cs/apps/live/eventReport?" + report_query("huge"));
        holders.add(o.rest_port(), "/v1/apps/live/playback/statistic?" + statistic_query("huge"));
    }
    const pid_t pid = o.process().pid();
    ASSERT_TRUE(zeri::test::eventually(
        [&] { return open_count(pid, huge_path) == 2 && open_count(pid, huge_played_path) == 2; }));
    o.process().signal(SIGTERM);
    // a bound far past the graceful stop's five seconds, far short of reading a terabyte
    EXPECT_TRUE(o.process().wait_exit(std::chrono::minutes(1)).has_value());
}

// A busy day of playback for the statistics: `sessions` sessions, each opened and closed
// kPlayedLag sessions further on (the closings trail the openings as on a busy day), its length one
// of an hour's seconds in a scattered order (hundreds of sessions of each length), its host one of
// `hosts` picked as by a hash (hosts of unlike counts, first met in no order of theirs).
// With `short_lines`, its lines name no category and each session has a host of its own, named
// shortly: such a day holds more than its file's bytes.
struct PlayedDay {
    static constexpr std::size_t kPlayedLag = 1000;
    std::size_t sessions;
    std::size_t hosts;
    bool short_lines = false;

    static const char* protocol(std::size_t i) { return std::array{"HLS", "HttpFlv", "RTMP"}[i % 3]; }
    std::size_t host(std::size_t i) const { return short_lines ? i % hosts : (i * 2654435761u >> 7) % hosts; }
    std::string host_name(std::size_t h) const {
        return short_lines ? fmt::format("h{:x}", h) : fmt::format("10.{}.{}.{}", h >> 16, h >> 8 & 255, h & 255);
    }
    // The sessions whose host holds `part`, as a query of it keeps them.
    std::size_t sessions_of(std::string_view part) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < sessions; ++i) n += host_name(host(i)).find(part) != std::string::npos;
        return n;
    }
    static std::uint64_t length(std::size_t i) { return i * 7919 % 3600; }
    static std::uint64_t opened(std::size_t i) { return local_ms(10, 0) + i * 3; }
    static std::uint64_t closed(std::size_t i) { return opened(i) + length(i) * 1000 + i % 1000; }

    void write(const std::filesystem::path& path) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        fmt::memory_buffer buf;
        const auto line = [&](const char* event, std::size_t i, std::uint64_t ts) {
            const std::size_t h = host(i);  // named as host_name() names it
            if (short_lines)
                fmt::format_to(std::back_inserter(buf),
                               R"({{"event":"{}","timestamp":{},"protocol":"{}","sid":"p{}","remote_host":"h{:x}"}})"
                               "\n",
                               event, ts, protocol(i), i, h);
            else
                fmt::format_to(std::back_inserter(buf),
                               R"({{"category":"Playback","event":"{}","timestamp":{},"protocol":"{}","sid":"p{}",)"
                               R"("remote_host":"10.{}.{}.{}"}})"
                               "\n",
                               event, ts, protocol(i), i, h >> 16, h >> 8 & 255, h & 255);
            if (buf.size() >= (std::size_t{4} << 20)) {
                out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
                buf.clear();
            }
        };
        for (std::size_t i = 0; i < sessions + kPlayedLag; ++i) {
            if (i < sessions) line("Accept", i, opened(i));
            if (i >= kPlayedLag) line("SessionDestory", i - kPlayedLag, closed(i - kPlayedLag));
        }
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        ASSERT_TRUE(out.flush()) << "the day could not be written";
    }

    // The statistics' answer for the day, made from what was written: the record of the day with
    // its ten longest and shortest sessions and every host, the most counted first.
    std::string answer() const {
        std::array<std::uint64_t, 3> by_protocol{};
        std::uint64_t total_duration = 0;
        struct Host {
            std::uint64_t total = 0;
            std::array<std::uint64_t, 3> by_protocol{};
        };
        std::vector<Host> counts(hosts);
        std::vector<std::size_t> met;  // in order of first appearance
        for (std::size_t i = 0; i < sessions; ++i) {
            ++by_protocol[i % 3];
            total_duration += length(i);
            auto& h = counts[host(i)];
            if (h.total++ == 0) met.push_back(host(i));
            ++h.by_protocol[i % 3];
        }
        std::stable_sort(met.begin(), met.end(), [&](std::size_t a, std::size_t b) { return counts[a].total > counts[b].total; });
        // by length, and sessions of one length in the order of the file
        std::vector<std::size_t> shortest(sessions), longest(sessions);
        std::iota(shortest.begin(), shortest.end(), 0);
        std::iota(longest.begin(), longest.end(), 0);
        const auto listed = std::min<std::size_t>(sessions, 10);
        const auto key = [](std::size_t i) { return std::pair{length(i), i}; };
        std::partial_sort(shortest.begin(), shortest.begin() + listed, shortest.end(),
                          [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
        std::partial_sort(longest.begin(), longest.begin() + listed, longest.end(),
                          [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
        const auto session = [&](std::size_t i) {
            return fmt::format(R"({{"event":"Accept","timestamp":{},"protocol":"{}","sid":"p{}","remote_host":"{}","duration":{}}})",
                               opened(i), protocol(i), i, host_name(host(i)), length(i));
        };
        std::string out = fmt::format(R"({{"code":200,"list":[{{"day":"{}","hls":{},"flv":{},"rtmp":{},"total_count":{},)"
                                      R"("total_duration":{},"average_duration":{},"top10":[)",
                                      kDay, by_protocol[0], by_protocol[1], by_protocol[2], sessions, total_duration,
                                      sessions == 0 ? 0 : total_duration / sessions);
        for (std::size_t k = 0; k < listed; ++k) out += (k ? "," : "") + session(longest[k]);
        out += R"(],"bottom10":[)";
        for (std::size_t k = 0; k < listed; ++k) out += (k ? "," : "") + session(shortest[k]);
        out += R"(],"iptop10":[)";
        for (std::size_t k = 0; k < met.size(); ++k) {
            const auto& h = counts[met[k]];
            out += fmt::format(R"({}{{"remote_host":"{}","total_count":{},"hls_count":{},"flv_count":{},"rtmp_count":{}}})",
                               k ? "," : "", host_name(met[k]), h.total, h.by_protocol[0], h.by_protocol[1],
                               h.by_protocol[2]);
        }
        return out + "]}]}";
    }
};

// A GET whose answer may take minutes: its bound is only for one that never comes.
zeri::test::CurlResponse patient_get(std::string url) {
    zeri::test::CurlRequest req;
    req.url = std::move(url);
    req.timeout = std::chrono::minutes(5);
    return zeri::test::curl_perform(req);
}

// A client that asks on a thread of its own, and its answer once it came.
struct Asked {
    zeri::test::CurlResponse reply;
    std::atomic<bool> answered = false;
    std::jthread client;

    // Asks `url` patiently on its own thread.
    void ask(std::string url) {
        client = std::jthread([this, url = std::move(url)] {
            reply = patient_get(url);
            answered = true;
        });
    }
};

// With two threads to a pool, two clients that stay ask the statistics of a day of a million
// playback sessions. While both are under way, through the reading of the day and the making of
// its totals alike, each of a small day's HLS report from the configuration server and through the
// REST server (whose relay gives up at the busy relay limit), a small day's statistics and a new VOD file's first
// playlist is asked again a few times a second, all side by side, and each comes; then both big
// statistics come whole, each the day's answer.
TEST(EventDayTotals, ShortWorkIsAnsweredWhileBusyDaysAreSummed) {
    Day small;
    add_listed(small, "small", 0, 100, busy_at);
    std::string played;
    for (std::size_t i = 0; i < 60; ++i) played += playback(i, busy_at(i)) + "\n";
    const zeri::test::TempDir storage;
    const auto server = busy_server(storage, {{day_file("small"), small.file}, {day_file("small", "Playback"), played}});
    Orvane& o = *server;
    // hosts enough that their order and their list are a good part of the totals
    const PlayedDay big{.sessions = 1'000'000, .hosts = 400'000};
    const auto big_path = o.dir() / day_file("big", "Playback");
    ASSERT_NO_FATAL_FAILURE(big.write(big_path));
    const std::string expected = big.answer();
    const auto big_canonical = std::filesystem::canonical(big_path);
    const pid_t pid = o.process().pid();

    const auto get = patient_get;
    std::array<Asked, 2> bigs;
    for (auto& b : bigs) b.ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("big")));
    EXPECT_TRUE(zeri::test::eventually([&] { return open_count(pid, big_canonical) == 2; }));

    const struct {
        const char* name;
        std::size_t asker;  // the client that asks it, in turn with its other rows
        std::function<std::string(std::size_t)> url;  // of the n-th time it is asked
        std::string_view holds;
    } rows[] = {
        {"HLS report, configuration server", 0,
         [&](std::size_t) { return o.config_url("/v1/cs/apps/live/eventReport?" + report_query("small")); },
         R"("segmentCount":100,)"},
        {"HLS report, REST server", 1,
         [&](std::size_t) { return o.rest_url("/v1/apps/live/eventReport?" + report_query("small")); },
         R"("segmentCount":100,)"},
        {"statistics", 2,
         [&](std::size_t) { return o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small")); },
         R"("total_count":30,)"},
        // paced by the statistics: a VOD file's playlist does not wait for the passes through days
        {"VOD playlist", 2,
         [&](std::size_t n) {
             const std::string file = fmt::format("r{}.mp4", n);
             std::filesystem::copy_file(storage.path() / "a.mp4", storage.path() / file);
             return fmt::format("http://127.0.0.1:{}/vod/{}/playlist.m3u8", o.vod_port(), file);
         },
         "#EXTM3U"},
    };
    // the slowest answer of each row, for the log
    std::array<std::atomic<std::int64_t>, std::size(rows)> slowest{};
    {
        std::vector<std::jthread> askers;
        for (std::size_t asker = 0; asker < 3; ++asker)
            askers.emplace_back([&, asker] {
                for (std::size_t n = 0; !HasFailure(); ++n) {
                    for (std::size_t i = 0; i < std::size(rows); ++i) {
                        const auto& row = rows[i];
                        if (row.asker != asker) continue;
                        const auto asked = std::chrono::steady_clock::now();
                        const auto r = get(row.url(n));
                        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count();
                        if (ms > slowest[i]) slowest[i] = ms;
                        EXPECT_EQ(r.status, 200) << row.name << ", time " << n << ": " << r.error << r.body.substr(0, 200);
                        EXPECT_NE(r.body.find(row.holds), std::string::npos) << row.name << ": " << r.body.substr(0, 400);
                    }
                    if (bigs[0].answered || bigs[1].answered) break;
                    // paced, not waited on: a few asks a second span the reading and the totals
                    // alike without loading the machine with hundreds of them
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
    }

    for (std::size_t i = 0; i < std::size(rows); ++i) std::printf("%s: slowest %lld ms\n", rows[i].name, static_cast<long long>(slowest[i].load()));
    for (auto& b : bigs) {
        b.client.join();
        EXPECT_EQ(b.reply.status, 200) << b.reply.error;
        EXPECT_TRUE(b.reply.body == expected) << b.reply.body.size() << " bytes instead of " << expected.size() << ": "
                                              << b.reply.body.substr(0, 400) << "\ninstead of\n"
                                              << expected.substr(0, 400);
    }
}

// The opens of a file by any process from here on, as inotify tells them. Its closes are watched
// too and the events taken as they come: inotify merges an event into a like one still unread.
class FileOpens {
public:
    explicit FileOpens(const std::filesystem::path& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
        reader_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) take();
            }
        });
    }
    ~FileOpens() {
        reader_ = {};
        if (fd_ >= 0) close(fd_);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    std::size_t count() {
        take();
        return count_;
    }

private:
    void take() {
        std::lock_guard lock(mu_);
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
            for (const char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->mask & IN_OPEN) ++count_;
                at += sizeof(inotify_event) + e->len;
            }
    }

    int fd_;
    std::mutex mu_;
    std::atomic<std::size_t> count_ = 0;
    std::jthread reader_;
};

// A figure of /proc/<pid>/status, in kB (VmRSS, VmHWM); 0 when it can not be read.
std::uint64_t status_kb(pid_t pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}
std::uint64_t resident_mb(pid_t pid) { return status_kb(pid, "VmRSS") / 1024; }

// The sanitizer's options of the server, with freed blocks held back for a few megabytes at most:
// its default quarantine keeps a quarter of a gigabyte of them resident, which is no memory of ours.
std::pair<std::string, std::string> small_quarantine() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS", fmt::format("{}{}quarantine_size_mb=16", given ? given : "", given && *given ? ":" : "")};
}

// A busy day of statistics for each of `streams` streams, of unlike sizes so that each has an
// answer of its own.
std::vector<PlayedDay> busy_streams(const Orvane& o, std::size_t streams, std::size_t sessions) {
    std::vector<PlayedDay> days;
    for (std::size_t s = 0; s < streams; ++s) {
        days.push_back({.sessions = sessions + 1000 * s, .hosts = sessions * 2 / 5});
        days.back().write(o.dir() / day_file(fmt::format("big{}", s), "Playback"));
    }
    return days;
}

// The options of a server whose pools have two threads each and whose statistics hold `share`
// bytes at most.
zeri::test::OrvaneOptions share_options(std::size_t share) {
    zeri::test::OrvaneOptions opts;
    opts.env = {{"ZERI_WORKER_THREADS", "2"}, {"ZERI_BOUNDS", fmt::format("statistics_bytes={}", share)}};
    return opts;
}

// Eight clients at once ask the statistics of four busy days (two for each), the statistics' share
// set far below what they would hold together. While they are under way, a small day's HLS report
// (from the configuration server, and through the REST server, whose relay gives up at the busy relay limit) and
// its list are asked a few times a second, and each comes. Every answer is whole, each the one its
// day has alone, and the server's memory grew no further than the share and what reading takes.
// Once the last answer is out, what the passes held goes back to the system; so it does when a
// client leaves a busy day in the middle.
TEST(StatisticsMemory, ManyClientsStayWithinTheShareAndGiveItBack) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes a pass several times slower on a busy machine, and the resident memory
    // is not judged under it: days half as busy and a share that lets two of them run at once keep
    // the eight clients within their time, asking all that is checked
    constexpr std::size_t kShareMb = 128;
    constexpr std::size_t kSessions = 100'000;
#else
    constexpr std::size_t kShareMb = 64;
    constexpr std::size_t kSessions = 200'000;
#endif
    // what the sanitizer keeps of its own (the shadow of the share, the quarantine, the blocks it
    // does not give back), the lines on their way, the replies
    constexpr std::size_t kBesideMb = 128;
    Day small;
    add_listed(small, "small", 0, 100, busy_at);
    std::string played;
    for (std::size_t i = 0; i < 60; ++i) played += playback(i, busy_at(i)) + "\n";
    const zeri::test::TempDir storage;
    zeri::test::OrvaneOptions opts;
    opts.files = {{day_file("small"), small.file}, {day_file("small", "Playback"), played}};
    opts.env = {{"ZERI_WORKER_THREADS", "2"},
                {"ZERI_PERIODS", kBusyRelayLimit},
                {"ZERI_BOUNDS", fmt::format("statistics_bytes={}", kShareMb << 20)},
                small_quarantine()};
    Orvane o(std::move(opts));
    const auto days = busy_streams(o, 4, kSessions);
    std::vector<std::string> expected;
    for (const auto& d : days) expected.push_back(d.answer());
    const pid_t pid = o.process().pid();
    const std::uint64_t before = resident_mb(pid);
    // the peak from here on
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";

    const auto get = patient_get;
    std::array<Asked, 8> clients;
    for (std::size_t k = 0; k < clients.size(); ++k)
        clients[k].ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query(fmt::format("big{}", k % days.size()))));
    const auto all_answered = [&] {
        return std::all_of(clients.begin(), clients.end(), [](const Asked& a) { return a.answered.load(); });
    };
    const std::string small_list = list_of(small.items);
    const struct {
        const char* name;
        std::string url;
        std::string_view holds;
    } probes[] = {
        {"HLS report, configuration server", o.config_url("/v1/cs/apps/live/eventReport?" + report_query("small")),
         R"("segmentCount":100,)"},
        {"HLS report, REST server", o.rest_url("/v1/apps/live/eventReport?" + report_query("small")), R"("segmentCount":100,)"},
        {"list, configuration server", o.config_url("/v1/cs/apps/live/event?" + day_query("small")), small_list},
    };
    for (std::size_t n = 0; !all_answered() && !HasFailure(); ++n) {
        for (const auto& p : probes) {
            const auto r = get(p.url);
            EXPECT_EQ(r.status, 200) << p.name << ", time " << n << ": " << r.error << r.body.substr(0, 200);
            EXPECT_NE(r.body.find(p.holds), std::string::npos) << p.name << ": " << r.body.substr(0, 200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (std::size_t k = 0; k < clients.size(); ++k) {
        auto& c = clients[k];
        c.client.join();
        EXPECT_EQ(c.reply.status, 200) << c.reply.error << c.reply.body.substr(0, 300);
        EXPECT_TRUE(c.reply.body == expected[k % days.size()]) << "client " << k << ": " << c.reply.body.size()
                                                               << " bytes instead of " << expected[k % days.size()].size();
    }
    const std::uint64_t peak = status_kb(pid, "VmHWM") / 1024;
    std::printf("resident: %llu MB before, %llu MB at the peak\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(peak));
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow of every byte written makes the resident memory no measure of ours
    EXPECT_LE(peak, before + kShareMb + kBesideMb);
#endif

    // what the passes held is given back once they are done
    const auto given_back = [&] { return resident_mb(pid) <= before + kBesideMb; };
    EXPECT_TRUE(zeri::test::eventually(given_back, std::chrono::seconds(30))) << resident_mb(pid) << " MB";
    // and once a client leaves a busy day while it is summed
    const std::uint64_t at_rest = resident_mb(pid);
    {
        zeri::test::RawClient client(o.rest_port());
        ASSERT_TRUE(client.ok());
        client.send(statistic_request(statistic_query("big3")));
        ASSERT_TRUE(zeri::test::eventually([&] { return resident_mb(pid) > at_rest + 24; })) << resident_mb(pid) << " MB";
    }  // closed
    EXPECT_TRUE(zeri::test::eventually([&] { return resident_mb(pid) <= at_rest + 16; }, std::chrono::seconds(30)))
        << resident_mb(pid) << " MB, " << at_rest << " MB before";
}

// A day whose every session has a host of its own with a long name: its answer holds about a third
// of what the day holds at its most.
void write_long_named(const std::filesystem::path& path, std::size_t sessions) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string long_name(300, 'x');
    for (std::size_t i = 0; i < sessions; ++i)
        out << fmt::format(R"({{"event":"Accept","timestamp":{},"protocol":"HLS","sid":"b{}","remote_host":"h{}{}"}})"
                           "\n"
                           R"({{"event":"SessionDestory","timestamp":{},"protocol":"HLS","sid":"b{}","remote_host":"h{}{}"}})"
                           "\n",
                           busy_at(i), i, long_name, i, busy_at(i) + 60'000, i, long_name, i);
}

// A client of the statistics that takes none of its answer: what the answer holds of the share
// stays held while it is on its way, until the client leaves.
struct HeldAnswer {
    zeri::test::RawClient client;
    HeldAnswer(const Orvane& o, std::string_view query) : client(o.rest_port(), 16 << 10) {
        EXPECT_TRUE(client.ok());
        client.send(statistic_request(query));
    }
    // Whether its answer has begun to come.
    bool on_its_way() const {
        int queued = 0;
        return ioctl(client.fd(), FIONREAD, &queued) == 0 && queued > 0;
    }
};

// With a share smaller than a busy day's statistics hold, that day's statistics are refused with
// the bound named, and told in the log once; a small day's statistics asked meanwhile come whole,
// and come while the busy day is read: its first claim leaves them room. A day refused so is
// refused at once while its file and the query are as they were, and read again once either
// changed.
TEST(StatisticsMemory, ADayOverTheShareIsRefusedWhileSmallDaysAnswer) {
    constexpr std::size_t kShare = std::size_t{16} << 20;
    constexpr const char* kNextDay = "20240116";
    std::string played;
    for (std::size_t i = 0; i < 60; ++i) played += playback(i, busy_at(i)) + "\n";
    auto opts = share_options(kShare);
    opts.files = {{day_file("small", "Playback"), played}};
    Orvane o(std::move(opts));
    const auto days = busy_streams(o, 1, 100'000);
    // two days that each fit alone and not together, their answers a third of what they hold
    for (const char* day : {kDay, kNextDay}) write_long_named(o.dir() / day_file("pair", "Playback", day), 14'000);
    const pid_t pid = o.process().pid();
    const auto big_path = std::filesystem::canonical(o.dir() / day_file("big0", "Playback"));
    const auto statistic_url = [&](const std::string& query) { return o.rest_url("/v1/apps/live/playback/statistic?" + query); };
    const auto get = patient_get;
    const std::string small_answer = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small"))).body;
    ASSERT_NE(small_answer.find(R"("total_count":30,)"), std::string::npos) << small_answer;

    std::atomic<bool> refused = false;
    zeri::test::CurlResponse big;
    std::jthread asker([&] {
        big = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("big0")));
        refused = true;
    });
    std::size_t while_read = 0;  // small answers come while the busy day was still read
    for (std::size_t n = 0; !refused && !HasFailure(); ++n) {
        const auto r = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small")));
        EXPECT_EQ(r.status, 200) << "time " << n << ": " << r.error;
        EXPECT_TRUE(r.body == small_answer) << r.body.substr(0, 300);
        while_read += holds_open(pid, big_path);
    }
    asker.join();
    EXPECT_GE(while_read, 1u) << "the small day waited while the busy day's pass held all of the share";
    EXPECT_EQ(big.status, 500) << big.error;
    EXPECT_EQ(big.body, zeri::test::message(500, fmt::format("the playback statistics need more memory than the {} bytes "
                                                             "they may hold, at the day {}",
                                                             kShare, kDay)));
    const std::string logged = fmt::format("the playback statistics of the stream big0 of the application live need more "
                                           "memory than the {} bytes they may hold, at the day {}",
                                           kShare, kDay);
    const auto times_logged = [&] {
        const std::string log = o.read("logs/zeri-error.log");
        std::size_t n = 0;
        for (auto at = log.find(logged); at != std::string::npos; at = log.find(logged, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(zeri::test::eventually([&] { return times_logged() >= 1; }));
    EXPECT_EQ(times_logged(), 1u);
    // the server goes on: the small day still answers
    EXPECT_EQ(get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small"))).body, small_answer);

    // Asked again and again while its file is unchanged, the day is refused at once each time: not
    // read again, and told as one line at most and the count of those like it, while the small day
    // answers.
    FileOpens opens(big_path);
    const std::size_t logged_before = times_logged();
    {
        std::vector<std::jthread> askers;
        for (std::size_t t = 0; t < 5; ++t)
            askers.emplace_back([&] {
                for (std::size_t n = 0; n < 10; ++n) {
                    const auto r = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("big0")));
                    EXPECT_EQ(r.status, 500) << r.error;
                    EXPECT_EQ(r.body, big.body);
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // 50 asks in 5 s
                }
            });
        for (std::size_t n = 0; n < 20; ++n)
            EXPECT_EQ(get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small"))).body, small_answer);
    }
    EXPECT_EQ(opens.count(), 0u) << "read again, unchanged";
    EXPECT_LE(times_logged() - logged_before, 1u);
    EXPECT_NE(o.read("logs/zeri-error.log").find("the playback statistics need more memory than they may hold : "),
              std::string::npos)
        << "no count of the refusals left out";

    // The refusal is the query's of all hosts: a query of one host over the day holds little, and
    // is read.
    const std::string big_url = statistic_url(statistic_query("big0"));
    const std::string host = days[0].host_name(days[0].host(7));
    const auto one = get(big_url + "&remote_ip=" + host);
    EXPECT_EQ(one.status, 200) << one.error << one.body.substr(0, 300);
    EXPECT_NE(one.body.find(fmt::format(R"("total_count":{},)", days[0].sessions_of(host))), std::string::npos)
        << one.body.substr(0, 300);

    // Written again in place with its modification time kept, as a copy that keeps times writes
    // it, the file has the inode, size and time it had: it is read again all the same.
    {
        const auto modified = std::filesystem::last_write_time(big_path);
        const std::string bytes = o.read(day_file("big0", "Playback"));
        std::ofstream(big_path, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::last_write_time(big_path, modified);
    }
    const std::size_t before_rewritten = opens.count();  // the test's own opens counted
    EXPECT_EQ(get(big_url).body, big.body);
    EXPECT_GT(opens.count(), before_rewritten) << "refused unread, written again with its time kept";

    // Grown past what it was, the day is read again, by the first of five clients that ask it at
    // once: those that waited behind it are refused unread once it is found over the share.
    const auto grow = [&] { std::ofstream(big_path, std::ios::binary | std::ios::app) << playback(0, busy_at(0)) << "\n"; };
    grow();
    const std::size_t before_grown = opens.count();
    {
        std::array<Asked, 5> at_once;
        for (auto& a : at_once) a.ask(big_url);
        for (auto& a : at_once) {
            a.client.join();
            EXPECT_EQ(a.reply.body, big.body) << a.reply.error;
        }
    }
    EXPECT_GT(opens.count(), before_grown) << "not read again, grown";
    // twice at most: the first may find what a pass before it held still on its way back, and
    // ask again behind the others
    EXPECT_LE(opens.count() - before_grown, 2u) << "read for clients that waited while it was found over the share";

    // A client that waited in line while the pass before it found the day over the share, the day
    // changing after that, judges it as it is once its turn comes: it reads it again. Two clients
    // that take none of their answers hold the line, the first until the pass before may begin,
    // the second, let in after that pass, until the day has changed.
    grow();
    FileOpens big_looks(big_path.parent_path().parent_path());  // each client's look at its days
    FileOpens pair_looks(o.dir() / "event/live/pair");
    std::optional<HeldAnswer> first_holder(std::in_place, o, statistic_query("pair"));
    ASSERT_TRUE(zeri::test::eventually([&] { return first_holder->on_its_way(); }));
    Asked before;
    before.ask(big_url);
    ASSERT_TRUE(zeri::test::eventually([&] { return big_looks.count() >= 1; }));
    const std::size_t pair_looked = pair_looks.count();
    std::optional<HeldAnswer> second_holder(std::in_place, o, statistic_query("pair"));
    ASSERT_TRUE(zeri::test::eventually([&] { return pair_looks.count() > pair_looked; }));
    Asked waiting;
    waiting.ask(big_url);
    ASSERT_TRUE(zeri::test::eventually([&] { return big_looks.count() >= 2; }));
    first_holder.reset();
    before.client.join();
    EXPECT_EQ(before.reply.body, big.body) << before.reply.error;
    ASSERT_TRUE(zeri::test::eventually([&] { return second_holder->on_its_way(); }));
    grow();
    const std::size_t before_changed = opens.count();
    second_holder.reset();
    waiting.client.join();
    EXPECT_EQ(waiting.reply.body, big.body) << waiting.reply.error;
    EXPECT_GT(opens.count(), before_changed) << "judged by the file as it was before it waited";

    // Two days that each fit alone, over the share together: refused at the one read second, which
    // is not found over the share by itself and answers alone; its refusal is named in the log,
    // though another day's were told and counted before.
    const auto both = get(statistic_url(statistic_query("pair", kDay, kNextDay)));
    EXPECT_EQ(both.status, 500) << both.error << both.body.substr(0, 300);
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-error.log").find("the playback statistics of the stream pair of the application live") !=
               std::string::npos;
    })) << "a second day refused is not named";
    for (const char* day : {kDay, kNextDay}) {
        const auto alone = get(statistic_url(statistic_query("pair", day, day)));
        EXPECT_EQ(alone.status, 200) << "the day " << day << ", alone: " << alone.body.substr(0, 300);
    }
}

// Clients of a busy day each claiming about all of the share take their turns one after another.
// Meanwhile small days' statistics, asked back to back from two clients, go ahead of those
// waiting and answer while they wait; and however many small ones keep coming, each busy client
// in its turn gets in and its answer comes whole.
TEST(StatisticsMemory, SmallDaysGoAheadOfBusyOnesWaitingWhoStillComeWhole) {
    constexpr std::size_t kShare = std::size_t{64} << 20;
    std::string played;
    for (std::size_t i = 0; i < 600; ++i) played += playback(i, busy_at(i)) + "\n";  // 300 sessions
    auto opts = share_options(kShare);
    opts.files = {{day_file("small", "Playback"), played}};
    Orvane o(std::move(opts));
    const auto days = busy_streams(o, 1, 200'000);
    const std::string expected = days[0].answer();
    const auto get = patient_get;
    const std::string small_url = o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("small"));
    const std::string small_answer = get(small_url).body;
    ASSERT_NE(small_answer.find(R"("total_count":300,)"), std::string::npos) << small_answer;

    // Each client's look at the stream's days opens its directory, just before it claims: asked
    // one after another's look (inotify would merge two like opens unread), the busy clients are in
    // line in their order, and a small one asked from here on comes behind them.
    FileOpens looks(o.dir() / "event/live/big0");
    FileOpens opens(o.dir() / day_file("big0", "Playback"));
    std::array<Asked, 3> busy;
    for (std::size_t k = 0; k < busy.size(); ++k) {
        busy[k].ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("big0")));
        ASSERT_TRUE(zeri::test::eventually([&] { return looks.count() > k; }));
    }
    ASSERT_TRUE(zeri::test::eventually([&] { return opens.count() >= 1; }));
    const auto unanswered = [&] {
        return std::count_if(busy.begin(), busy.end(), [](const Asked& a) { return !a.answered; });
    };
    // small answers asked and come while no busy pass but the first had begun to read: the others
    // waited, and a line kept in order would have kept the small ones behind them
    const auto one_waits = [&] { return opens.count() < 2; };
    std::atomic<std::size_t> while_waiting{0};
    std::atomic<std::int64_t> slowest{0};
    {
        std::vector<std::jthread> small;
        for (std::size_t t = 0; t < 2; ++t)
            small.emplace_back([&] {
                while (unanswered() > 0 && !HasFailure()) {
                    const bool waited_before = one_waits();
                    const auto asked = std::chrono::steady_clock::now();
                    const auto r = get(small_url);
                    const auto ms =
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
                    if (ms > slowest) slowest = ms;
                    EXPECT_TRUE(r.body == small_answer) << r.status << " " << r.error << r.body.substr(0, 200);
                    if (waited_before && one_waits()) ++while_waiting;
                }
            });
    }
    std::printf("small answers while busy clients waited: %zu, the slowest %lld ms\n", while_waiting.load(),
                static_cast<long long>(slowest.load()));
    EXPECT_GE(while_waiting, 3u);
    for (auto& b : busy) {
        b.client.join();
        EXPECT_EQ(b.reply.status, 200) << b.reply.error;
        EXPECT_TRUE(b.reply.body == expected) << b.reply.body.size() << " bytes instead of " << expected.size();
    }
}

// A query of one host's sessions over a day claims what it keeps, not what the day would hold;
// and a pass keeps of its claim what its day's lines so far show it will hold, so that another
// that fits beside it by what it holds runs with it: while a busy day's pass holds most of the
// share, both a query of one host and a smaller day's statistics answer while that pass still
// reads its day.
TEST(StatisticsMemory, PassesThatFitByWhatTheyHoldRunBesideABusyOne) {
    constexpr std::size_t kShare = std::size_t{128} << 20;
    Orvane o(share_options(kShare));
    const PlayedDay busy{.sessions = 400'000, .hosts = 160'000};
    busy.write(o.dir() / day_file("busy", "Playback"));
    // claimed by its file's bytes, it would not fit beside the busy day's
    const PlayedDay other{.sessions = 120'000, .hosts = 48'000};
    other.write(o.dir() / day_file("other", "Playback"));
    const std::string host = other.host_name(other.host(7));
    // it claims twice its file at first: more than the busy pass leaves until it keeps less
    const PlayedDay smaller{.sessions = 32'000, .hosts = 12'800};
    smaller.write(o.dir() / day_file("smaller", "Playback"));
    const auto get = patient_get;

    const auto busy_path = std::filesystem::canonical(o.dir() / day_file("busy", "Playback"));
    const pid_t pid = o.process().pid();
    FileOpens busy_opens(busy_path);
    Asked big;
    big.ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("busy")));
    ASSERT_TRUE(zeri::test::eventually([&] { return busy_opens.count() >= 1; }));
    const auto one = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("other") + "&remote_ip=" + host));
    EXPECT_TRUE(holds_open(pid, busy_path)) << "the query of one host waited for the busy pass";
    EXPECT_EQ(one.status, 200) << one.error;
    EXPECT_NE(one.body.find(fmt::format(R"("total_count":{},)", other.sessions_of(host))), std::string::npos) << one.body.substr(0, 300);
    const auto beside = get(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("smaller")));
    EXPECT_TRUE(holds_open(pid, busy_path)) << "the smaller day waited for the busy pass";
    EXPECT_TRUE(beside.body == smaller.answer()) << beside.status << " " << beside.error << beside.body.substr(0, 300);
    big.client.join();
    EXPECT_EQ(big.reply.status, 200) << big.reply.error;
    EXPECT_TRUE(big.reply.body == busy.answer());
    EXPECT_EQ(busy_opens.count(), 1u) << "the busy pass started over";
}

// Days of short lines, each session with a host of its own, hold more than their files' bytes: at
// a share that holds one such pass at a time, their clients take turns, and no pass starts over.
TEST(StatisticsMemory, DaysOfShortLinesTakeTurnsWithoutStartingOver) {
    constexpr std::size_t kShare = std::size_t{64} << 20;
    Orvane o(share_options(kShare));
    std::vector<PlayedDay> days;
    std::vector<std::unique_ptr<FileOpens>> opens;
    for (std::size_t d = 0; d < 2; ++d) {
        const std::size_t sessions = 100'000 + 1000 * d;
        days.push_back({.sessions = sessions, .hosts = sessions, .short_lines = true});
        const auto path = o.dir() / day_file(fmt::format("short{}", d), "Playback");
        days.back().write(path);
        opens.push_back(std::make_unique<FileOpens>(path));
    }
    std::array<Asked, 4> clients;
    for (std::size_t k = 0; k < clients.size(); ++k)
        clients[k].ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query(fmt::format("short{}", k % days.size()))));
    for (auto& c : clients) c.client.join();
    for (std::size_t k = 0; k < clients.size(); ++k) {
        EXPECT_EQ(clients[k].reply.status, 200) << clients[k].reply.error << clients[k].reply.body.substr(0, 300);
        EXPECT_TRUE(clients[k].reply.body == days[k % days.size()].answer()) << "client " << k;
    }
    for (std::size_t d = 0; d < days.size(); ++d) EXPECT_EQ(opens[d]->count(), 2u) << "day " << d << ", read for two clients";
}

// A client that leaves while its pass waits for a turn is seen and let go while the pass before it
// is still read, and its claim is out of the line: the day is read for the clients that stayed.
TEST(StatisticsMemory, AClientThatLeavesWhileWaitingIsNotRead) {
    constexpr std::size_t kShare = std::size_t{64} << 20;
    Orvane o(share_options(kShare));
    const auto days = busy_streams(o, 1, 200'000);
    FileOpens opens(o.dir() / day_file("big0", "Playback"));
    const std::string url = o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("big0"));
    const auto day = std::filesystem::canonical(o.dir() / day_file("big0", "Playback"));
    const pid_t pid = o.process().pid();
    Asked first;
    first.ask(url);
    ASSERT_TRUE(zeri::test::eventually([&] { return opens.count() >= 1; }));
    std::uint16_t left_from = 0;
    {
        zeri::test::RawClient leaving(o.rest_port());
        ASSERT_TRUE(leaving.ok());
        left_from = leaving.local_port();
        leaving.send(statistic_request(statistic_query("big0")));
    }  // gone while the first is read
    // let go while the first pass still reads its day: not once that pass has let go of its claim
    bool let_go_while_read = false;
    EXPECT_TRUE(zeri::test::eventually([&] {
        if (zeri::test::tcp_connection_open(o.rest_port(), left_from)) return !holds_open(pid, day);
        let_go_while_read = holds_open(pid, day);
        return true;
    }));
    EXPECT_TRUE(let_go_while_read) << "the client that left was let go only once the pass before it had read its day";
    const auto last = patient_get(url);
    first.client.join();
    EXPECT_EQ(first.reply.status, 200) << first.reply.error;
    EXPECT_EQ(last.status, 200) << last.error;
    EXPECT_TRUE(last.body == first.reply.body);
    EXPECT_EQ(opens.count(), 2u) << "read for a client that had left";
}

// A pass that finds the share used up by an answer on its way stops, though it needed little more
// than half of the share, and waits for a turn with room for twice what it needed: not let in again
// as the answer goes out bit by bit, only to stop a little further on, but once there is room for
// it, when it comes whole, its day read once more only.
TEST(StatisticsMemory, APassOverWhatIsFreeWaitsForRoomAndComesWhole) {
    constexpr std::size_t kShare = std::size_t{64} << 20;
    Orvane o(share_options(kShare));
    // an answer of about a third of the share: hosts of long names
    write_long_named(o.dir() / day_file("held", "Playback"), 55'000);
    // a day that holds most of the share alone, asked for all its hosts: it claims little at first
    const PlayedDay day{.sessions = 250'000, .hosts = 100'000};
    const auto day_path = o.dir() / day_file("most", "Playback");
    day.write(day_path);
    const std::string expected = day.answer();
    FileOpens opens(day_path);

    HeldAnswer held(o, statistic_query("held"));
    zeri::test::RawClient& holder = held.client;
    ASSERT_TRUE(zeri::test::eventually([&] { return held.on_its_way(); }));
    Asked most;
    most.ask(o.rest_url("/v1/apps/live/playback/statistic?" + statistic_query("most") + "&remote_ip=10."));
    // taken slowly: what it holds goes back a little at a time
    std::string taken;
    for (std::size_t body_at = std::string::npos, length = 0; !HasFailure();) {
        const std::string some = holder.read_some();
        ASSERT_FALSE(some.empty()) << "the answer stopped after " << taken.size() << " bytes";
        taken += some;
        if (body_at == std::string::npos && (body_at = taken.find("\r\n\r\n")) != std::string::npos) {
            body_at += 4;
            const auto at = taken.find("content-length: ");
            ASSERT_NE(at, std::string::npos) << taken.substr(0, body_at);
            length = std::stoull(taken.substr(at + 16));
        }
        if (body_at != std::string::npos && taken.size() - body_at >= length) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a few megabytes a second
    }
    most.client.join();
    EXPECT_EQ(most.reply.status, 200) << most.reply.error << most.reply.body.substr(0, 300);
    EXPECT_TRUE(most.reply.body == expected) << most.reply.body.size() << " bytes instead of " << expected.size();
    // once over the share and once with room; once only, where the answer was gone before it went over
    std::printf("the day was read %zu times\n", opens.count());
    EXPECT_LE(opens.count(), 2u) << "read again while the answer still held its part";
}

}  // namespace event_list_test
