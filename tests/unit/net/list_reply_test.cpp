// A list reply made a step at a time on a blocking pool: whole when one step makes it, else
// streamed with the same bytes; a failing step answers the empty list or cuts the reply off; the
// worker serves other requests while a step runs, and whole-file jobs do not hold the steps up.
#include "net/list_reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "net/blocking.h"
#include "support/curl.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace list_reply_test {

using namespace zeri;
using test::CurlRequest;
using test::TestServer;

// The steps of a script: each adds the items given, or fails (nullopt).
using Script = std::vector<std::optional<std::vector<int>>>;

net::ListStep scripted(Script script) {
    return [script = std::move(script), at = std::size_t{0}](net::ListItems& items) mutable -> std::optional<bool> {
        const auto& step = script.at(at++);
        if (!step) return std::nullopt;
        for (int i : *step) items.add(boost::json::value(i));
        return at == script.size();
    };
}

// A server whose every answer is the list of `script`.
std::unique_ptr<TestServer> serving(Script script) {
    return std::make_unique<TestServer>([script = std::move(script)] {
        net::App app;
        app.fallback = [script](net::Request&) -> net::Task<net::Response> {
            auto steps = scripted(script);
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
    } cases[] = {
        {"one step", {{{1, 2}}}, R"({"code":200,"list":[1,2]})", true},
        {"nothing", {{{}}}, R"({"code":200,"list":[]})", true},
        {"steps", {{{1}}, {{}}, {{2, 3}}, {{}}, {{4}}}, R"({"code":200,"list":[1,2,3,4]})", false},
        {"empty steps", {{{}}, {{}}, {{}}}, R"({"code":200,"list":[]})", false},
        {"long", {{{1}}, {many}, {many}}, R"({"code":200,"list":[1,)" + sevens + "," + sevens + "]}", false},
        {"failing first", {std::nullopt}, R"({"code":200,"list":[]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto srv = serving(c.script);
        CurlRequest req;
        req.url = srv->url("/");
        const auto r = test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("content-length").has_value(), c.whole);
    }
}

// Once part of the list is out, a failing step cuts the reply off: no short list passes for whole.
TEST(ListReplySteps, ALaterFailureCutsTheReplyOff) {
    const auto srv = serving({{{1}}, {{2}}, std::nullopt, {{3}}});
    CurlRequest req;
    req.url = srv->url("/");
    const auto r = test::curl_perform(req);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.body.starts_with(R"({"code":200,"list":[1)")) << r.body;
    EXPECT_FALSE(r.body.ends_with("]}")) << r.body;
}

// A step holds a thread of the pool, not the worker: with one worker, another request is
// answered while the step waits for that very answer.
TEST(ListReplySteps, TheWorkerServesOthersWhileAStepRuns) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    net::ServerSettings one = TestServer::small_settings();
    one.workers = 1;
    TestServer srv(
        [started, answered] {
            net::App app;
            app.fallback = [started, answered](net::Request& req) -> net::Task<net::Response> {
                if (req.path == "/other") co_return net::reply_text(200, "other");
                auto step = [started, answered](net::ListItems& items) -> std::optional<bool> {
                    *started = true;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (!*answered && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    items.add(boost::json::value(*answered ? "served meanwhile" : "worker held"));
                    return true;
                };
                auto reply = co_await net::reply_list_steps(std::move(step));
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
    for (int i = 0; i < 4000 && !*started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CurlRequest other;
    other.url = srv.url("/other");
    other.timeout = std::chrono::seconds(30);
    const auto r = test::curl_perform(other);
    *answered = r.body == "other";
    lister.join();
    ASSERT_TRUE(list && list->ok());
    EXPECT_EQ(list->body, R"({"code":200,"list":["served meanwhile"]})");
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
        EXPECT_EQ(r.body, R"({"code":200,"list":[0,1,2]})");
    }
}

// Whole-file jobs that hold every thread of their pool (statistics over big days, say) do not
// hold up a list: its steps have threads of their own.
TEST(ListReplySteps, StepsRunWhileWholeFileJobsHoldTheirPool) {
    const auto srv = serving({{{1}}, {{2}}, {{3}}});
    boost::asio::io_context io;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> holding{0};
    for (unsigned i = 0; i < net::blocking_threads(); ++i)
        boost::asio::co_spawn(
            io,
            [&holding, released]() -> net::Task<void> {
                // Named first: g++ 12 destroys a temporary inside co_await twice.
                auto hold = [&holding, released] {
                    ++holding;
                    released.wait_for(std::chrono::seconds(120));
                };
                co_await net::run_blocking(std::move(hold));
            },
            boost::asio::detached);
    std::thread jobs([&io] { io.run(); });
    test::eventually([&] { return holding == net::blocking_threads(); });
    ASSERT_EQ(holding.load(), net::blocking_threads());
    CurlRequest req;
    req.url = srv->url("/");
    req.timeout = std::chrono::seconds(60);
    const auto r = test::curl_perform(req);
    release.set_value();
    jobs.join();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, R"({"code":200,"list":[1,2,3]})");
}

}  // namespace list_reply_test
