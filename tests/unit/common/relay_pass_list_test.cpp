// A peer's list passed on while it arrives: the reply a list row makes of the whole answer,
// byte for byte, however long the answer and however it is cut; what can not be known before
// part of the reply is out cuts it off instead.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "common/relay.h"

// Named, not anonymous: the test files are compiled in batches.
namespace relay_pass_list_test {

namespace asio = boost::asio;
namespace relay = zeri::relay;
using zeri::net::Task;

// A peer's open body: `body` in pieces of `piece` bytes; it can not go on from `fail_at` on.
class Arriving : public zeri::net::BodyStream {
public:
    Arriving(std::string body, std::size_t piece, std::size_t fail_at)
        : body_(std::move(body)), piece_(piece), fail_at_(fail_at) {}
    Task<bool> next(std::string& out) override {
        if (at_ >= fail_at_) co_return false;
        out = body_.substr(at_, std::min(piece_, fail_at_ - at_));
        at_ += out.size();
        co_return true;
    }

private:
    std::string body_;
    std::size_t piece_, fail_at_, at_ = 0;
};

constexpr relay::Texts kTexts{.not_json = "get event list failed", .failed = "get event failed,internal error"};

struct Passed {
    unsigned status = 0;
    std::string body;
    bool streamed = false;
    bool whole = true;  // the stream came to its end
};

Task<Passed> pass(relay::Answer answer) {
    auto resp = co_await relay::pass_list(relay::kConfigServer, std::move(answer), kTexts, "zeri::common::relay");
    Passed p{resp.status, resp.body, resp.stream != nullptr};
    if (!resp.stream) co_return p;
    std::string piece;
    for (;;) {
        const bool made = co_await resp.stream->next(piece);
        if (!made) {
            p.whole = false;
            break;
        }
        if (piece.empty()) break;
        p.body += piece;
    }
    co_return p;
}

Passed passed(std::string body, std::size_t piece, std::size_t fail_at = std::string::npos) {
    zeri::net::ClientResponse open{200, {}, std::make_shared<Arriving>(std::move(body), piece, fail_at)};
    asio::io_context io;
    auto result = asio::co_spawn(io, pass(std::move(open)), asio::use_future);
    io.run();
    return result.get();
}

// The reply a list row makes of the same answer read whole.
zeri::net::Response whole(std::string body) {
    const relay::Row row{.kind = relay::Kind::List, .texts = kTexts};
    return relay::reply(relay::kConfigServer, row, zeri::net::ClientResponse{200, std::move(body)});
}

// `n` events, written with blanks and keys out of order as another peer might.
std::string events(std::size_t n, std::string_view before = R"("code":200,)", std::string_view after = "") {
    std::string out = fmt::format(R"({{ {} "list" : [)", before);
    for (std::size_t i = 0; i < n; ++i)
        out += fmt::format(R"({}{{"timestamp": {}, "event":"Start","detail":{{"x":1.50,"s":"caf\u00e9"}}}})",
                           i ? ",\n" : "", 1705300000000 + i);
    return out + fmt::format("] {} }}", after);
}

TEST(RelayPassList, TheReplyOfTheWholeAnswerWhateverItsLength) {
    const struct {
        const char* what;
        std::string body;
        bool streamed;
    } cases[] = {
        {"short", events(3), false},
        {"short, no list", R"({"code":200})", false},
        {"short, no JSON", "<html>busy</html>", false},
        {"short, a list of no object", R"([{"list":[1]}])", false},
        {"long", events(30000), true},
        {"long, the list among other members", events(30000, R"("a":{"list":1},)", R"(,"code":200,"z":[1])"), true},
        {"long, no list", fmt::format(R"({{"code":200,"other":"{}"}})", std::string(3u << 20, 'x')), true},
        // refused before anything went out, as the whole answer is
        {"long, no JSON from the start", "<html>" + events(30000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto expected = whole(c.body);
        for (std::size_t piece : {std::size_t{1000}, std::size_t{64 * 1024}, std::size_t{1} << 30}) {
            SCOPED_TRACE(piece);
            const auto got = passed(c.body, piece);
            EXPECT_EQ(got.status, expected.status);
            EXPECT_EQ(got.streamed, c.streamed);
            EXPECT_TRUE(got.whole);
            EXPECT_TRUE(got.body == expected.body) << got.body.substr(0, 300) << "\ninstead of\n"
                                                   << expected.body.substr(0, 300);
        }
    }
}

// Past the first megabyte the head is out: a fault there cuts the reply off, whatever the whole
// answer would have been.
TEST(RelayPassList, ALateFaultCutsTheReplyOff) {
    const std::string good = events(30000);
    const struct {
        const char* what;
        std::string body;
        std::size_t fail_at;
    } cases[] = {
        {"trailing text", good + " x", std::string::npos},
        {"a repeated key", good.substr(0, good.size() - 3) + R"(,"list":[] })", std::string::npos},
        {"cut short", good.substr(0, good.size() - 10), std::string::npos},
        {"the peer's connection lost", good, good.size() - 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = passed(c.body, 64 * 1024, c.fail_at);
        EXPECT_EQ(got.status, 200u);
        EXPECT_TRUE(got.streamed);
        EXPECT_FALSE(got.whole);
        EXPECT_GT(got.body.size(), 1u << 20);
        EXPECT_TRUE(got.body.starts_with(R"({"code":200,"list":[{"timestamp":1705300000000,"event":"Start",)"));
    }
}

// An answer that breaks off within the first megabyte never came whole: as no answer at all.
TEST(RelayPassList, AnEarlyBreakIsNoAnswer) {
    const auto got = passed(events(30000), 64 * 1024, 100000);
    EXPECT_FALSE(got.streamed);
    EXPECT_EQ(got.status, 500u);
    EXPECT_EQ(got.body, R"({"code":500,"message":"network exception"})");
}

// Answers without an open body are answered as a list row answers them.
TEST(RelayPassList, OtherOutcomesAsTheRow) {
    const relay::Row row{.kind = relay::Kind::List, .texts = kTexts};
    const relay::Answer answers[] = {
        std::unexpected(std::string("tcp connect error: Connection refused")),
        zeri::net::ClientResponse{404, "gone"},
        zeri::net::ClientResponse{200, R"({"code":200,"list":[1]})"},
    };
    for (const auto& a : answers) {
        const auto expected = relay::reply(relay::kConfigServer, row, a);
        asio::io_context io;
        auto result = asio::co_spawn(io, pass(a), asio::use_future);
        io.run();
        const auto got = result.get();
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.body, expected.body);
    }
}

}  // namespace relay_pass_list_test
