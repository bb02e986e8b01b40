// The REST server's event lists relayed from a stand-in for the configuration server: an answer
// that comes slowly but steadily is relayed whole however long it takes, one that falls silent
// for the peer's limit is cut off, and one with a key given twice is refused whatever its length.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "core/context.h"
#include "rs/app/report_handlers.h"
#include "rs/server/handlers.h"
#include "support/fake_engine.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_relay_test {

namespace asio = boost::asio;
using zeri::net::Request;
using zeri::net::Response;
using zeri::net::Task;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

using Handler = Task<Response> (*)(Request&);

// A REST event route and the configuration server's route it asks.
struct Route {
    const char* name;
    Handler handler;
    std::string query;
    std::map<std::string, std::string, std::less<>> params;
    std::string peer_path;
    std::string failed;  // the route's failure text
};

const Route kRoutes[] = {
    {"server-wide", zeri::rs::server::get_event,
     "category=Conn&date=20240115&start_time=00:00&end_time=23:59&direction=in", {}, "/v1/cs/server/event",
     "get event failed,internal error"},
    {"a stream's", zeri::rs::app::get_event,
     "stream_name=cam&category=Process&date=20240115&start_time=00:00&end_time=23:59", {{"app_name", "live"}},
     "/v1/cs/apps/live/event", "get app event failed,internal error"},
};

struct Relayed {
    unsigned status = 0;
    std::string body;
    bool streamed = false;
    bool whole = true;  // a streamed body came to its end
};

// `leaves`: the client leaves once the head of the reply is out.
Task<Relayed> relayed(Handler handler, Request& req, std::shared_ptr<std::atomic<bool>> leaves) {
    Response resp = co_await handler(req);
    if (leaves) *leaves = true;
    Relayed r{resp.status, resp.body, resp.stream != nullptr};
    if (!resp.stream) co_return r;
    // The stream holds the peer's connection: it goes before its io_context.
    const auto body = std::exchange(resp.stream, nullptr);
    std::string piece;
    for (;;) {
        if (!co_await body->next(piece)) {
            r.whole = false;
            break;
        }
        if (piece.empty()) break;
        r.body += piece;
    }
    co_return r;
}

// The route run to the end of its reply, with the peer's limit shortened as ZERI_PERIODS would.
Relayed relay(const Route& route, const FakeEngine& cs, std::chrono::milliseconds limit,
              std::shared_ptr<std::atomic<bool>> leaves = nullptr) {
    zeri::core::Context context{.config_root = cs.base_url() + "/"};
    context.periods.relay_deadline_config = limit;
    Request req;
    req.query = route.query;
    req.params = route.params;
    req.context = &context;
    if (leaves) req.client_left = [leaves] { return leaves->load(); };
    asio::io_context io;
    auto result = asio::co_spawn(io, relayed(route.handler, req, leaves), asio::use_future);
    io.run();
    return result.get();
}

std::string items(std::size_t n, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < from + n; ++i)
        out += fmt::format(R"({}{{"timestamp":{},"event":"Start","sid":"s{}"}})", i > from ? "," : "",
                           1705300000000 + i, i);
    return out;
}

std::string msg(unsigned code, std::string_view text) {
    return fmt::format(R"({{"code":{},"message":"{}"}})", code, text);
}

// The limit is an idle one: a peer that keeps sending is read to the end long after the limit
// has passed, one silent for all of it is cut off, before or after the head of the reply is out.
TEST(RsEventRelay, TheLimitRunsBetweenReadsThatBringBytes) {
    constexpr auto kLimit = std::chrono::milliseconds(5000);  // no gap of a loaded sanitized build reaches it
    constexpr auto kSilent = std::chrono::seconds(60);
    // 20 pieces a tenth of a limit apart: two limits in all, more than one for each 64 KiB read
    const std::string slow = R"({"code":200,"list":[)" + items(1300) + "]}";
    ASSERT_GT(slow.size(), 64u * 1024);
    ASSERT_LT(slow.size(), 20u * 4096);
    const std::string busy = R"({"code":200,"list":[)" + items(60000) + "]}";
    ASSERT_GT(busy.size(), 3u << 20);
    const struct {
        const char* what;
        FakeReply answer;
        unsigned status;
        std::string body;  // of a whole reply
        bool streamed, whole;
    } cases[] = {
        {"slow but steady", {.body = slow, .trickle_piece = 4096, .trickle_pause = kLimit / 10}, 200, slow, false,
         true},
        {"silent within the first megabyte", {.body = slow, .trickle_piece = 4096, .trickle_pause = kSilent}, 500,
         msg(500, "network exception"), false, true},
        {"silent after the head is out", {.body = busy, .trickle_piece = 3u << 19, .trickle_pause = kSilent}, 200, "",
         true, false},
    };
    // both routes pass a list on alike: one of them is enough here
    const Route& route = kRoutes[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngine cs;
        cs.on("GET", route.peer_path, c.answer);
        const auto got = relay(route, cs, kLimit);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.streamed, c.streamed);
        EXPECT_EQ(got.whole, c.whole);
        if (c.whole) {
            EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes\n" << got.body.substr(0, 300);
        } else {
            EXPECT_GT(got.body.size(), 1u << 20);
            EXPECT_TRUE(busy.starts_with(got.body.substr(0, 1000)));
        }
    }
}

// A client that leaves while the peer sends nothing more for long (a stretch of a list without an
// item) ends the relayed reply, and the peer's connection with it, instead of waiting on the peer.
TEST(RsEventRelay, AClientThatLeavesEndsTheListWhileThePeerIsSilent) {
    const std::string busy = R"({"code":200,"list":[)" + items(60000) + "]}";
    ASSERT_GT(busy.size(), 3u << 20);
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeEngine cs;
        cs.on("GET", route.peer_path, FakeReply{.body = busy, .trickle_piece = 3u << 19,
                                                .trickle_pause = std::chrono::seconds(60)});
        const auto got = relay(route, cs, std::chrono::minutes(5), std::make_shared<std::atomic<bool>>(false));
        EXPECT_EQ(got.status, 200u);
        EXPECT_TRUE(got.streamed);
        EXPECT_FALSE(got.whole);
        EXPECT_TRUE(busy.starts_with(got.body.substr(0, 1000)));
    }
}

// Which of two values the peer meant is unknown, short answer or long: the route's failure text.
// Only a repeat met once part of the reply is out can no longer be answered so: it cuts it off.
TEST(RsEventRelay, AKeyGivenTwiceIsAFailureWhateverTheLength) {
    const std::string short_list = "[" + items(5000) + "]";  // about 0.3 MB
    const std::string long_list = "[" + items(25000, 5000) + "]";  // about 1.5 MB
    ASSERT_GT(long_list.size(), 1u << 20);
    const struct {
        const char* what;
        std::string answer;
        unsigned status;
        std::string body;  // "" for the route's failure text
        bool whole = true;
    } cases[] = {
        {"short, list once", R"({"code":200,"list":)" + short_list + "}", 200,
         R"({"code":200,"list":)" + short_list + "}"},
        {"short, list twice", R"({"code":200,"list":)" + short_list + R"(,"list":)" + short_list + "}", 500, ""},
        {"short, list twice, the same", R"({"code":200,"list":[],"list":[]})", 500, ""},
        {"short, a key twice in an event", R"({"code":200,"list":[{"timestamp":1,"timestamp":2}]})", 500, ""},
        {"short, code twice", R"({"code":500,"code":200,"list":[]})", 500, ""},
        {"short, no JSON", R"({"code":200,"list":[})", 500, msg(500, "get event list failed")},
        {"3 MB, list twice within the first megabyte",
         R"({"code":200,"list":)" + short_list + R"(,"list":)" + long_list + "," + R"("x":)" + long_list + "}", 500,
         ""},
        {"3 MB, a key twice in an event within the first megabyte",
         R"({"code":200,"list":[{"a":1,"a":1},)" + long_list.substr(1) + R"(,"x":)" + long_list + "}", 500, ""},
        {"3 MB, no JSON within the first megabyte", R"({"code":200,"list":[})" + long_list + long_list, 500,
         msg(500, "get event list failed")},
        {"3 MB, list twice past the first megabyte",
         R"({"code":200,"list":)" + long_list + R"(,"list":)" + long_list + "}", 200, "", false},
    };
    for (const auto& route : kRoutes) {
        SCOPED_TRACE(route.name);
        FakeEngine cs;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            cs.on("GET", route.peer_path, FakeReply{.body = c.answer});
            const auto got = relay(route, cs, std::chrono::seconds(30));
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.whole, c.whole);
            if (!c.whole) {
                EXPECT_TRUE(got.body.starts_with(R"({"code":200,"list":)" + long_list.substr(0, 1000)));
                EXPECT_LT(got.body.size(), c.answer.size());
            } else {
                const std::string expected = c.body.empty() ? msg(500, route.failed) : c.body;
                EXPECT_TRUE(got.body == expected) << got.body.substr(0, 300);
            }
        }
    }
}

}  // namespace event_relay_test
