// The HTTP client handing a 200 body to a sink piece by piece: the whole body arrives in order,
// other statuses leave the sink untouched, and a body that breaks off or a sink that fails is an
// error, never a short success.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/client.h"
#include "support/fake_engine.h"

// Named, not anonymous: the test files are compiled in batches.
namespace client_sink_test {

namespace asio = boost::asio;
using zeri::net::ClientRequest;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

struct Got {
    std::expected<zeri::net::ClientResponse, std::string> outcome;
    std::string sunk;
    int pieces = 0;
};

Got fetch(const std::string& url, std::size_t refuse_after = SIZE_MAX) {
    Got got;
    ClientRequest req;
    req.url = url;
    req.keep_alive = true;
    req.deadline = std::chrono::seconds(5);
    req.quiet = true;
    req.body_sink = [&](std::string_view piece) {
        ++got.pieces;
        got.sunk.append(piece);
        return got.sunk.size() < refuse_after;
    };
    asio::io_context io;
    auto result = asio::co_spawn(io, zeri::net::send(std::move(req)), asio::use_future);
    io.run();
    got.outcome = result.get();
    return got;
}

std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 8));
    return s;
}

TEST(ClientSink, WholeBodiesInPieces) {
    FakeEngine peer;
    const struct {
        std::size_t size;
        bool chunked;
    } rows[] = {{0, false}, {1, false}, {100000, false}, {100000, true}, {3, true}};
    for (const auto& r : rows) {
        const std::string body = bytes(r.size);
        peer.on("GET", "/f", FakeReply{.body = body, .content_type = "application/octet-stream", .chunked = r.chunked});
        const auto got = fetch(peer.base_url() + "/f");
        ASSERT_TRUE(got.outcome) << got.outcome.error();
        EXPECT_EQ(got.outcome->status, 200u);
        EXPECT_TRUE(got.outcome->body.empty());
        EXPECT_EQ(got.sunk, body) << r.size;
    }
    EXPECT_EQ(peer.requests().back().header("connection"), "keep-alive");
    EXPECT_FALSE(peer.requests().back().header("content-type"));
}

TEST(ClientSink, OtherStatusesAreNotSunk) {
    FakeEngine peer;
    peer.on("GET", "/f", FakeReply{.status = 404, .body = "File not found"});
    const auto got = fetch(peer.base_url() + "/f");
    ASSERT_TRUE(got.outcome);
    EXPECT_EQ(got.outcome->status, 404u);
    EXPECT_EQ(got.pieces, 0);
}

TEST(ClientSink, FailuresAreErrors) {
    FakeEngine peer;
    peer.on("GET", "/f", FakeReply{.body = bytes(100000), .content_type = "application/octet-stream"});
    const auto refused = fetch(peer.base_url() + "/f", 10);
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error(), "the body could not be stored");
    peer.on("GET", "/g", FakeReply{.close_without_answer = true});
    EXPECT_FALSE(fetch(peer.base_url() + "/g").outcome);
}

// ---- a 200 body left open to the caller ----------------------------------------------------

struct Drained {
    std::expected<zeri::net::ClientResponse, std::string> outcome;
    bool open = false;      // the body came as a stream
    bool whole = false;     // the stream ended properly
    std::string read;
};

zeri::net::Task<Drained> drain(ClientRequest req) {
    Drained d;
    d.outcome = co_await zeri::net::send(std::move(req));
    if (!d.outcome || !d.outcome->stream) co_return d;
    d.open = true;
    // The stream holds the connection: it goes before its io_context.
    const auto body = std::exchange(d.outcome->stream, nullptr);
    std::string piece;
    for (;;) {
        const bool made = co_await body->next(piece);
        if (!made) co_return d;
        if (piece.empty()) break;
        d.read += piece;
    }
    d.whole = true;
    co_return d;
}

Drained open(const std::string& url) {
    ClientRequest req;
    req.url = url;
    req.deadline = std::chrono::seconds(5);
    req.quiet = true;
    req.stream_ok_body = true;
    asio::io_context io;
    auto result = asio::co_spawn(io, drain(std::move(req)), asio::use_future);
    io.run();
    return result.get();
}

TEST(ClientOpenBody, WholeBodiesAsTheyCome) {
    for (auto transport : {FakeEngine::Transport::Plain, FakeEngine::Transport::Tls}) {
        FakeEngine peer(transport);
        const struct {
            std::size_t size;
            bool chunked;
        } rows[] = {{0, false}, {1, false}, {300000, false}, {300000, true}, {3, true}};
        for (const auto& r : rows) {
            const std::string body = bytes(r.size);
            peer.on("GET", "/f", FakeReply{.body = body, .content_type = "application/octet-stream", .chunked = r.chunked});
            const auto got = open(peer.base_url() + "/f");
            ASSERT_TRUE(got.outcome) << got.outcome.error();
            EXPECT_EQ(got.outcome->status, 200u);
            EXPECT_TRUE(got.open);
            EXPECT_TRUE(got.whole);
            EXPECT_TRUE(got.read == body) << r.size << " chunked " << r.chunked;
        }
    }
}

TEST(ClientOpenBody, OtherStatusesAreReadWhole) {
    FakeEngine peer;
    peer.on("GET", "/f", FakeReply{.status = 404, .body = "File not found"});
    const auto got = open(peer.base_url() + "/f");
    ASSERT_TRUE(got.outcome);
    EXPECT_EQ(got.outcome->status, 404u);
    EXPECT_EQ(got.outcome->body, "File not found");
    EXPECT_FALSE(got.open);
}

TEST(ClientOpenBody, ABodyCutOffEndsInAFailure) {
    FakeEngine peer;
    peer.on("GET", "/f", FakeReply{.body = bytes(300000), .content_type = "application/octet-stream", .break_body = true});
    const auto got = open(peer.base_url() + "/f");
    ASSERT_TRUE(got.outcome) << got.outcome.error();
    EXPECT_TRUE(got.open);
    EXPECT_FALSE(got.whole);
    EXPECT_LT(got.read.size(), 300000u);
}

}  // namespace client_sink_test
