// A list reply made a step at a time on a blocking pool: whole when one step makes it, else
// streamed with the same bytes; a failing step answers the empty list or cuts the reply off; the
// worker serves other requests while a step runs, and whole-file jobs do not hold the steps up.
#include "net/list_reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <thread>
#include <vector>

#include "common/event_file.h"
#include "net/blocking.h"
#include "support/curl.h"
#include "support/json_blanks.h"
#include "support/orvane_fixture.h"
#include "support/raw_client.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace list_reply_test {

using namespace zeri;
using test::CurlRequest;
using test::TestServer;

// The steps of a script: each adds the items given, or fails (nullopt).
using Script = std::vector<std::optional<std::vector<int>>>;
constexpr std::size_t kNoneSlow = SIZE_MAX;

// Step `slow` takes longer than a list may go without sending anything.
net::ListStep scripted(Script script, std::size_t slow = kNoneSlow) {
    return [script = std::move(script), slow, at = std::size_t{0}](net::ListItems& items) mutable -> std::optional<bool> {
        if (at == slow) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto& step = script.at(at++);
        if (!step) return std::nullopt;
        for (int i : *step) items.add(boost::json::value(i));
        return at == script.size();
    };
}

// A server whose every answer is the list of `script`.
std::unique_ptr<TestServer> serving(Script script, std::size_t slow = kNoneSlow) {
    return std::make_unique<TestServer>([script = std::move(script), slow] {
        net::App app;
        app.fallback = [script, slow](net::Request&) -> net::Task<net::Response> {
            auto steps = scripted(script, slow);
            auto reply = co_await net::reply_list_steps(std::move(steps));
            co_return reply;
        };
        return app;
    });
}

TEST(ListReplySteps, WholeOrStreamedTheSameList) {
    const std::vector<int> many(100000, 7);
    std::string sevens = "7";
    for (std::size_t i = 1; i < many.size(); ++i) sevens += ",7";
    const struct {
        const char* name;
        Script script;
        std::string body;
        bool whole;  // a stated length: the first step made it all
        std::size_t slow;  // the step that takes its time, as any may on a busy machine
    } cases[] = {
        {"one step", {{{1, 2}}}, R"({"code":200,"list":[1,2]})", true, kNoneSlow},
        {"nothing", {{{}}}, R"({"code":200,"list":[]})", true, kNoneSlow},
        {"steps", {{{1}}, {{}}, {{2, 3}}, {{}}, {{4}}}, R"({"code":200,"list":[1,2,3,4]})", false, kNoneSlow},
        {"empty steps", {{{}}, {{}}, {{}}}, R"({"code":200,"list":[]})", false, kNoneSlow},
        {"long", {{{1}}, {many}, {many}}, R"({"code":200,"list":[1,)" + sevens + "," + sevens + "]}", false, kNoneSlow},
        {"failing first", {std::nullopt}, R"({"code":200,"list":[]})", true, kNoneSlow},
        {"a slow step", {{{1}}, {{2, 3}}, {{4}}}, R"({"code":200,"list":[1,2,3,4]})", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto srv = serving(c.script, c.slow);
        CurlRequest req;
        req.url = srv->url("/");
        const auto r = test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        // a step may outlast a second on a busy machine: blanks between items keep the reply alive
        EXPECT_TRUE(test::unblanked(r.body) == c.body) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("content-length").has_value(), c.whole);
    }
}

constexpr std::string_view kCutOffLine = "the list could not be made to its end; the reply is cut off";

// Once part of the list is out, a failing step cuts the reply off: no short list passes for whole,
// and the failure is logged.
TEST(ListReplySteps, ALaterFailureCutsTheReplyOff) {
    const test::ts::LogCapture log;
    const auto srv = serving({{{1}}, {{2}}, std::nullopt, {{3}}});
    CurlRequest req;
    req.url = srv->url("/");
    const auto r = test::curl_perform(req);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.body.starts_with(R"({"code":200,"list":[1)")) << r.body;
    EXPECT_FALSE(r.body.ends_with("]}")) << r.body;
    EXPECT_NE(log.text().find(kCutOffLine), std::string::npos);
}

// A step holds a thread of the pool, not the worker: with one worker, another request is
// answered while the step waits for that very answer. So does the question whether the head
// goes first, which looks at a file (on a stalled mount, say).
TEST(ListReplySteps, TheWorkerServesOthersWhileAStepRuns) {
    for (const bool in_question : {false, true}) {
        SCOPED_TRACE(in_question ? "whether the head goes first" : "a step");
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        net::ServerSettings one = TestServer::small_settings();
        one.workers = 1;
        TestServer srv(
            [in_question, started, answered] {
                net::App app;
                app.fallback = [in_question, started, answered](net::Request& req) -> net::Task<net::Response> {
                    if (req.path == "/other") co_return net::reply_text(200, "other");
                    auto wait_for_other = [started, answered] {
                        *started = true;
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                        while (!*answered && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    };
                    auto step = [in_question, wait_for_other, answered](net::ListItems& items) -> std::optional<bool> {
                        if (!in_question) wait_for_other();
                        items.add(boost::json::value(*answered ? "served meanwhile" : "worker held"));
                        return true;
                    };
                    std::function<bool()> head_first;
                    if (in_question)
                        head_first = [wait_for_other] {
                            wait_for_other();
                            return false;
                        };
                    auto reply = co_await net::reply_list_steps(std::move(step), {}, std::move(head_first));
                    co_return reply;
                };
                return app;
            },
            one);
        std::optional<test::CurlResponse> list;
        std::thread lister([&] {
            CurlRequest req;
            req.url = srv.url("/list");
            req.timeout = std::chrono::seconds(30);
            list = test::curl_perform(req);
        });
        EXPECT_TRUE(test::eventually([&] { return started->load(); }));
        CurlRequest other;
        other.url = srv.url("/other");
        other.timeout = std::chrono::seconds(30);
        const auto r = test::curl_perform(other);
        *answered = r.body == "other";
        lister.join();
        ASSERT_TRUE(list && list->ok());
        EXPECT_EQ(list->body, R"({"code":200,"list":["served meanwhile"]})");
    }
}

// A step that takes longer than the connection may idle is work in hand, not idleness: the
// list arrives whole on every wire, HTTP/2 among them.
TEST(ListReplySteps, ASlowStepIsNoIdleConnection) {
    net::ServerSettings quick_idle = TestServer::small_settings();
    quick_idle.keep_alive = std::chrono::milliseconds(200);
    TestServer srv(
        [] {
            net::App app;
            app.fallback = [](net::Request&) -> net::Task<net::Response> {
                auto step = [at = 0](net::ListItems& items) mutable -> std::optional<bool> {
                    // the second step outlasts the idle time several times over
                    if (at == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                    items.add(boost::json::value(at));
                    return ++at == 3;
                };
                auto reply = co_await net::reply_list_steps(std::move(step));
                co_return reply;
            };
            return app;
        },
        quick_idle);
    for (const auto version : {test::HttpVersion::Http11, test::HttpVersion::Http2PriorKnowledge}) {
        SCOPED_TRACE(static_cast<int>(version));
        CurlRequest req;
        req.url = srv.url("/list");
        req.version = version;
        const auto r = test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error;
        // blanks kept it alive while the slow step ran
        EXPECT_TRUE(r.body.starts_with(R"({"code":200,"list":[0 )")) << r.body;
        EXPECT_EQ(test::unblanked(r.body), R"({"code":200,"list":[0,1,2]})");
    }
}

// A one-item list whose question whether its day is long stalls in `hold`.
net::Task<net::Response> stalled_question(std::function<void()> hold) {
    auto open = [](net::ListItems&) -> std::optional<bool> { return true; };
    std::function<bool()> client_left;
    std::function<bool()> stalled = [hold = std::move(hold)] {
        hold();
        return false;
    };
    auto reply = co_await net::reply_list_steps(std::move(open), std::move(client_left), std::move(stalled));
    co_return reply;
}

// A list under way makes its next pieces while every thread of the whole-file pool is held by
// whole-file jobs (a VOD index, say), or every thread that opens lists by the opening passes of
// new ones, or more new lists than there are threads to ask it wait for the question whether their
// day is long (a stat() on a stalled mount): its later steps have threads of their own.
TEST(ListReplySteps, AListUnderWayGoesOnWhileWholeFileWorkHoldsItsPool) {
    // The list under way: its second piece is large, so its third step starts only once the
    // client has taken most of it, which the client does only once the pool is held.
    const std::string large(4u << 20, 'x');
    const unsigned threads = net::blocking_threads();
    enum class Holder { WholeFile, Openings, Questions };
    for (const Holder holder : {Holder::WholeFile, Holder::Openings, Holder::Questions}) {
        const bool by_lists = holder != Holder::WholeFile;
        SCOPED_TRACE(holder == Holder::WholeFile  ? "whole-file jobs"
                     : holder == Holder::Openings ? "opening passes of new lists"
                                                  : "stalled questions of new lists");
        auto holding = std::make_shared<std::atomic<unsigned>>(0);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        // Holds a thread of its pool until the row is over.
        const auto hold_thread = [holding, released] {
            ++*holding;
            released.wait_for(std::chrono::seconds(120));
        };
        TestServer srv([large, hold_thread] {
            net::App app;
            app.fallback = [large, hold_thread](net::Request& req) -> net::Task<net::Response> {
                if (req.path == "/opening") {
                    auto open = [hold_thread](net::ListItems&) -> std::optional<bool> {
                        hold_thread();
                        return true;
                    };
                    auto reply = co_await net::reply_list_steps(std::move(open));
                    co_return reply;
                }
                auto steps = [large, at = 0](net::ListItems& items) mutable -> std::optional<bool> {
                    if (at == 1)
                        items.add(boost::json::value(large));
                    else
                        items.add(boost::json::value(at));
                    return ++at == 3;
                };
                auto reply = co_await net::reply_list_steps(std::move(steps));
                co_return reply;
            };
            return app;
        });
        // New lists whose question stalls, asked of a server of their own.
        TestServer asking([hold_thread] {
            net::App app;
            app.fallback = [hold_thread](net::Request&) -> net::Task<net::Response> {
                // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
                std::function<void()> hold = hold_thread;
                auto reply = co_await stalled_question(std::move(hold));
                co_return reply;
            };
            return app;
        });
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread jobs([&io] { io.run(); });
        std::vector<std::thread> openers;
        auto hold = [&] {
            // one question more than the threads that ask them: one waits for a thread
            const unsigned holders = holder == Holder::Questions ? threads + 1 : threads;
            for (unsigned i = 0; i < holders; ++i) {
                if (by_lists) {
                    openers.emplace_back([&srv, &asking, holder] {
                        CurlRequest req;
                        req.url = holder == Holder::Questions ? asking.url("/question") : srv.url("/opening");
                        req.timeout = std::chrono::seconds(150);
                        (void)test::curl_perform(req);
                    });
                    continue;
                }
                boost::asio::co_spawn(
                    io,
                    [hold_thread]() -> net::Task<void> {
                        // Named first: g++ 12 destroys a temporary inside co_await twice.
                        auto job = hold_thread;
                        co_await net::run_blocking(std::move(job));
                    },
                    boost::asio::detached);
            }
            return test::eventually([&] { return *holding == threads; });
        };
        bool held = false;
        CurlRequest req;
        req.url = srv.url("/list");
        req.timeout = std::chrono::seconds(60);
        req.receive_buffer = 32 * 1024;
        req.on_data = [&](std::size_t) {
            if (!std::exchange(held, true)) {
                EXPECT_TRUE(hold());
            }
        };
        const auto r = test::curl_perform(req);
        release.set_value();
        for (auto& t : openers) t.join();
        work.reset();
        jobs.join();
        ASSERT_TRUE(r.ok()) << r.error;
        // its steps may take their time on a busy machine: blanks between items kept it alive
        EXPECT_TRUE(test::unblanked(r.body) == R"({"code":200,"list":[0,")" + large + R"(",2]})") << r.body.size();
    }
}

// Every thread that checks days held by the checks of long days whose clients stay: a day judged
// short is answered whole meanwhile, one that can not be read answers the empty list, a long
// day's head goes out and its check waits for a thread, and so does a day judged short that grew
// past a step before it was opened (its check is never run with the short ones); whole-file work
// (a VOD index, statistics) runs meanwhile. Each row's reply comes, or not, before the holders let
// go, which only the test makes them do.
TEST(ListReplySteps, ShortWorkGoesOnWhileEveryDayCheckIsHeld) {
    const unsigned threads = net::blocking_threads();
    constexpr int kGrownLines = 20000;  // two megabytes
    const test::TempDir tmp;
    const auto day = tmp.path() / "day.txt";
    tmp.write("day.txt", "a\n");
    const auto item = [](std::string_view line, net::ListItems& items) { items.add(boost::json::value(line.size())); };
    auto holding = std::make_shared<std::atomic<unsigned>>(0);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // The threads the holders held, and those each row's steps ran on.
    std::mutex threads_lock;
    std::set<std::thread::id> held_threads;
    std::map<std::string, std::vector<std::thread::id>> ran_on;
    TestServer srv([&] {
        net::App app;
        app.fallback = [&](net::Request& req) -> net::Task<net::Response> {
            if (req.path == "/statistics") {
                auto count = [] { return std::string("counted"); };
                auto text = co_await net::run_blocking(std::move(count));
                co_return net::reply_text(200, std::move(text));
            }
            std::function<bool()> head_first = [] { return false; };
            net::ListStep step = [at = req.path](net::ListItems& items) -> std::optional<bool> {
                if (at == "/unreadable") return std::nullopt;
                items.add(boost::json::value(at.substr(1)));
                return true;
            };
            if (req.path == "/hold") {
                head_first = [] { return true; };
                step = [&, holding, released](net::ListItems& items) -> std::optional<bool> {
                    {
                        const std::lock_guard lock(threads_lock);
                        held_threads.insert(std::this_thread::get_id());
                    }
                    ++*holding;
                    released.wait_for(std::chrono::minutes(5));
                    items.add(boost::json::value("held"));
                    return true;
                };
            } else if (req.path == "/long") {
                head_first = [] { return true; };
            } else if (req.path == "/grown") {
                // judged by its size, then grown past a step before it is opened
                head_first = [&] {
                    const bool long_day = common::event_list_by_steps(day);
                    std::ofstream grown(day, std::ios::binary | std::ios::app);
                    for (int i = 0; i < kGrownLines; ++i) grown << std::string(99, 'b') << '\n';
                    return long_day;
                };
                step = common::event_list_steps(day, item);
            }
            if (req.path != "/hold")
                step = [&, path = req.path, inner = std::move(step)](net::ListItems& items) mutable {
                    {
                        const std::lock_guard lock(threads_lock);
                        ran_on[path].push_back(std::this_thread::get_id());
                    }
                    return inner(items);
                };
            auto reply = co_await net::reply_list_steps(std::move(step), {}, std::move(head_first));
            co_return reply;
        };
        return app;
    });
    // Each in a thread of its own: whether its first bytes came and whether it ended.
    struct Asked {
        std::atomic<bool> began{false}, ended{false};
        test::CurlResponse reply;
        std::thread by;
    };
    // Only a bound on a reply that hangs: the holders' outlasts the whole row.
    const auto ask = [&](Asked& a, std::string_view path, std::chrono::minutes bound = std::chrono::minutes(1)) {
        a.by = std::thread([&a, bound, url = srv.url(path)] {
            CurlRequest req;
            req.url = url;
            req.timeout = bound;
            req.on_data = [&a](std::size_t) { a.began = true; };
            a.reply = test::curl_perform(req);
            a.ended = true;
        });
    };
    std::vector<Asked> holders(threads);
    for (auto& h : holders) ask(h, "/hold", std::chrono::minutes(5));
    ASSERT_TRUE(test::eventually([&] { return *holding == threads; }));

    const struct {
        const char* path;
        std::string body;
    } at_once[] = {
        {"/short", R"({"code":200,"list":["short"]})"},
        {"/unreadable", R"({"code":200,"list":[]})"},
        {"/statistics", "counted"},
    };
    for (const auto& row : at_once) {
        SCOPED_TRACE(row.path);
        Asked a;
        ask(a, row.path);
        a.by.join();
        EXPECT_EQ(a.reply.status, 200) << a.reply.error;
        EXPECT_EQ(a.reply.body, row.body);
        EXPECT_TRUE(row.path == std::string_view("/statistics") || a.reply.header("content-length").has_value());
    }
    std::string grown = R"({"code":200,"list":[1)";
    for (int i = 0; i < kGrownLines; ++i) grown += ",99";
    const struct {
        const char* path;
        std::string body;
    } head_at_once[] = {
        {"/long", R"({"code":200,"list":["long"]})"},
        {"/grown", grown + "]}"},
    };
    std::vector<Asked> heads(std::size(head_at_once));
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(head_at_once[i].path);
        ask(heads[i], head_at_once[i].path);
        EXPECT_TRUE(test::eventually([&] { return heads[i].began.load(); }));
    }
    // every holder still holds its thread: nothing above waited for one
    EXPECT_EQ(*holding, threads);
    for (auto& h : holders) EXPECT_FALSE(h.ended);
    for (auto& h : heads) EXPECT_FALSE(h.ended);

    release.set_value();
    for (auto& h : holders) h.by.join();
    for (std::size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(head_at_once[i].path);
        heads[i].by.join();
        EXPECT_EQ(heads[i].reply.status, 200) << heads[i].reply.error;
        EXPECT_TRUE(test::unblanked(heads[i].reply.body) == head_at_once[i].body) << heads[i].reply.body.substr(0, 100);
        // its check waited for a thread of those that check days, never ran with the short steps
        const auto& on = ran_on[head_at_once[i].path];
        EXPECT_TRUE(std::ranges::any_of(on, [&](std::thread::id t) { return held_threads.contains(t); }));
    }
    for (auto& h : holders) EXPECT_EQ(test::unblanked(h.reply.body), R"({"code":200,"list":["held"]})");
}

// A list's body that tells when it is over: ended, cut off, or dropped unfinished.
class Watched final : public net::BodyStream {
public:
    Watched(std::shared_ptr<net::BodyStream> body, std::shared_ptr<std::atomic<bool>> over)
        : body_(std::move(body)), over_(std::move(over)) {}
    ~Watched() override { *over_ = true; }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    net::Task<bool> next(std::string& out) override {
        const bool made = co_await body_->next(out);
        if (!made || out.empty()) *over_ = true;
        co_return made;
    }

private:
    std::shared_ptr<net::BodyStream> body_;
    std::shared_ptr<std::atomic<bool>> over_;
};

// How a client leaves: it closes (after one more byte, perhaps: a socket with bytes unread), or
// it half-closes and reads on, or over HTTP/2 it says so on a connection it keeps open. A
// GOAWAY without an error is no leaving: it stops only the streams the server would open.
enum class Leaving { Close, ByteThenClose, HalfClose, GoAway, GoAwayWithError, ResetStream };

// Bytes written as they are, NULs among them.
template <std::size_t N>
constexpr std::string_view wire(const char (&text)[N]) {
    return {text, N - 1};
}
// An HTTP/2 request of GET / on stream 1 (prior knowledge): the preface, empty SETTINGS, and
// HEADERS of ":method GET", ":scheme http", ":path /" from the static table and ":authority x",
// ending the stream.
constexpr std::string_view kH2Request = wire(
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    "\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x86\x84\x01\x01" "x");
// GOAWAY: no stream of ours, no error; then a PING whose answer tells the GOAWAY was read.
constexpr std::string_view kH2GoAway = wire("\x00\x00\x08\x07\x00\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x00"
                                            "\x00\x00\x08\x06\x00\x00\x00\x00\x00" "zeriping");
constexpr std::string_view kH2PingAnswer = wire("\x00\x00\x08\x06\x01\x00\x00\x00\x00" "zeriping");
// GOAWAY: no stream of ours, INTERNAL_ERROR.
constexpr std::string_view kH2GoAwayWithError =
    wire("\x00\x00\x08\x07\x00\x00\x00\x00\x00" "\x00\x00\x00\x00\x00\x00\x00\x02");
// RST_STREAM of stream 1: CANCEL.
constexpr std::string_view kH2Reset = wire("\x00\x00\x04\x03\x00\x00\x00\x00\x01" "\x00\x00\x00\x08");

// Reads into `got` until `text` has come; false when the server stops sending first.
bool read_on_until(test::RawClient& client, std::string& got, std::string_view text) {
    while (got.find(text) == std::string::npos) {
        const std::string some = client.read_some();
        if (some.empty()) return false;
        got += some;
    }
    return true;
}

// Once its client has gone, a list's step is told so at once, whether the client left while the
// list was being opened (before the head, or after a head sent first) or after its first items
// came: the request's own client_left says so while the reply is still under way, not only once
// the reply is dropped. A step reading through a file stops there, and the stop is no failure to
// log; nor does the list then end as a whole one, which a client judged gone by mistake would take
// for the day's. A client that only says it will open no more streams is answered in full.
TEST(ListReplySteps, AStepIsToldItsClientHasGone) {
    const test::ts::LogCapture log;
    enum class Phase { Opening, OpeningAfterTheHead, AfterTheHead };
    const struct {
        const char* name;
        bool h2;
        Leaving leaving;
        bool reads_on;
    } rows[] = {
        {"HTTP/1.1, closed", false, Leaving::Close, false},
        {"HTTP/1.1, one more byte then closed", false, Leaving::ByteThenClose, false},
        {"HTTP/1.1, half-closed, reading on", false, Leaving::HalfClose, true},
        {"HTTP/2, closed", true, Leaving::Close, false},
        {"HTTP/2, GOAWAY, reading on", true, Leaving::GoAway, true},
        {"HTTP/2, GOAWAY with an error, reading on", true, Leaving::GoAwayWithError, true},
        {"HTTP/2, RST_STREAM", true, Leaving::ResetStream, false},
    };
    for (const auto& row : rows)
        for (const Phase phase : {Phase::Opening, Phase::OpeningAfterTheHead, Phase::AfterTheHead}) {
            SCOPED_TRACE(std::string(row.name) + (phase == Phase::Opening               ? ", while opening"
                                                  : phase == Phase::OpeningAfterTheHead ? ", while opening after the head"
                                                                                        : ", after the head"));
            const bool gone = row.leaving != Leaving::GoAway;
            auto started = std::make_shared<std::atomic<bool>>(false);
            auto release = std::make_shared<std::atomic<bool>>(false);
            auto told = std::make_shared<std::atomic<bool>>(false);
            auto by_client = std::make_shared<std::atomic<bool>>(false);
            auto under_way = std::make_shared<std::atomic<bool>>(false);
            auto over = std::make_shared<std::atomic<bool>>(false);
            TestServer srv([phase, started, release, told, by_client, under_way, over] {
                net::App app;
                app.fallback = [phase, started, release, told, by_client, under_way,
                                over](net::Request& req) -> net::Task<net::Response> {
                    auto steps = [phase, started, release, told, by_client, under_way, over, left = req.client_left,
                                  at = 0](net::ListItems& items) mutable -> std::optional<bool> {
                        if (phase == Phase::AfterTheHead && at++ == 0) {
                            items.add(boost::json::value(1));
                            return false;
                        }
                        *started = true;
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (!items.client_gone() && !*release && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        *under_way = !over->load();
                        *by_client = left && left();
                        *told = items.client_gone();
                        // as a read through a file stops: the list is not made
                        if (*told) return std::nullopt;
                        items.add(boost::json::value(2));
                        return true;
                    };
                    std::function<bool()> head_first;
                    if (phase == Phase::OpeningAfterTheHead) head_first = [] { return true; };
                    auto reply = co_await net::reply_list_steps(std::move(steps), req.client_left, std::move(head_first));
                    if (reply.stream)
                        reply.stream = std::make_shared<Watched>(std::move(reply.stream), over);
                    else
                        *over = true;
                    co_return reply;
                };
                return app;
            });
            std::optional<test::RawClient> client;
            client.emplace(srv.port(), 0, std::chrono::seconds(30));
            client->send(row.h2 ? kH2Request : std::string_view("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(test::eventually([&] { return started->load(); }));
            std::string got;
            if (phase == Phase::AfterTheHead) {
                EXPECT_TRUE(read_on_until(*client, got, R"({"code":200,"list":[1)"));
            } else if (phase == Phase::OpeningAfterTheHead) {
                EXPECT_TRUE(read_on_until(*client, got, R"({"code":200,"list":[)"));
            }
            switch (row.leaving) {
                case Leaving::ByteThenClose:
                    client->send("x");
                    [[fallthrough]];
                case Leaving::Close: client.reset(); break;
                case Leaving::HalfClose: client->finish_sending(); break;
                case Leaving::GoAway:
                    client->send(kH2GoAway);
                    EXPECT_TRUE(read_on_until(*client, got, kH2PingAnswer));
                    *release = true;
                    break;
                case Leaving::GoAwayWithError: client->send(kH2GoAwayWithError); break;
                case Leaving::ResetStream: client->send(kH2Reset); break;
            }
            EXPECT_TRUE(test::eventually([&] { return told->load() == gone && (gone || over->load()); }));
            EXPECT_EQ(by_client->load(), gone);
            EXPECT_TRUE(under_way->load());
            EXPECT_TRUE(test::eventually([&] { return over->load(); }));
            if (row.reads_on) {
                got += client->read_all();
                // the whole list, or none: a list of what came before the stop never ends
                EXPECT_EQ(got.find("]}") != std::string::npos, !gone) << got;
                if (gone && phase == Phase::Opening && !row.h2) {
                    EXPECT_EQ(got, "");
                }
            }
            EXPECT_EQ(log.text().find(kCutOffLine), std::string::npos);
        }
}

// Asked after its connection has ended (a relay's watch outlives the reply it watches), a client's
// probe says gone, even once the connection's number is another socket's, as accept hands the
// lowest free number to the next client.
TEST(ListReplySteps, AProbeOfAnEndedConnectionSaysGoneWhateverHasItsNumberNow) {
    const auto probe = std::make_shared<std::function<bool()>>();
    auto stashed = std::make_shared<std::atomic<bool>>(false);
    // The server keeps its end until the client closes: the row looks at that end meanwhile,
    // however long this thread is paused on a busy machine.
    net::ServerSettings waits_long = TestServer::small_settings();
    waits_long.disconnect_timeout = std::chrono::minutes(10);
    TestServer srv(
        [probe, stashed] {
            net::App app;
            app.fallback = [probe, stashed](net::Request& req) -> net::Task<net::Response> {
                *probe = req.client_left;
                *stashed = true;
                co_return net::reply_text(200, "ok");
            };
            return app;
        },
        waits_long);
    std::optional<test::RawClient> client;
    client.emplace(srv.port());
    client->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_NE(client->read_all(&closed).find("ok"), std::string::npos);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(stashed->load());
    ASSERT_TRUE(*probe);
    // The server's end: the socket of this process whose peer is the client.
    const int number = test::descriptor_connected_to(client->local_port());
    ASSERT_GE(number, 0);
    EXPECT_FALSE((*probe)());  // half-closed by the server only: the client has not left yet
    // Another socket, open and quiet, to take the number once it is free.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    client.reset();
    ASSERT_TRUE(test::eventually([&] { return ::fcntl(number, F_GETFD) < 0 && errno == EBADF; }));
    const int taken = ::fcntl(pair[0], F_DUPFD_CLOEXEC, number);
    EXPECT_EQ(taken, number);
    EXPECT_TRUE((*probe)());
    ::close(taken);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace list_reply_test
