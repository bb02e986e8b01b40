// The HTTP client against the recording fake server.
#include "net/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "logger/log.h"
#include "support/fake_engine.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace client_test {

namespace asio = boost::asio;
using zeri::net::ClientRequest;
using zeri::net::ClientResponse;
using zeri::net::Method;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

std::expected<ClientResponse, std::string> send_now(ClientRequest req) {
    asio::io_context io;
    auto result = asio::co_spawn(io, zeri::net::send(std::move(req)), asio::use_future);
    io.run();
    return result.get();
}

ClientRequest request(Method m, std::string url) {
    ClientRequest req;
    req.method = m;
    req.url = std::move(url);
    return req;
}

// A port on which nothing listens any more.
std::uint16_t closed_port() {
    FakeEngine gone;
    return gone.port();
}

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
    struct Case {
        Method method;
        const char* verb;
        std::optional<std::string> body;
        bool close;
    };
    const Case cases[] = {
        {Method::GET, "GET", std::nullopt, false},
        {Method::POST, "POST", R"({"name":"cam 1","n":1})", true},
        {Method::PUT, "PUT", "{}", false},
        {Method::DELETE, "DELETE", std::nullopt, true},
    };
    FakeEngine engine;
    const std::string path = "/v1/apps/live%20one/streams/s%2F1";
    engine.on("GET", path, FakeReply{.body = R"({"code":200,"list":[]})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        engine.clear_requests();
        auto req = request(c.method, engine.base_url() + path + "?page=1&q=a%26b");
        req.json_body = c.body;
        req.connection_close = c.close;
        auto res = send_now(req);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(res->status, 200u);
        EXPECT_TRUE(res->is_json());

        auto got = engine.requests();
        ASSERT_EQ(got.size(), 1u);
        const auto& r = got[0];
        EXPECT_EQ(r.method, c.verb);
        EXPECT_EQ(r.target, path + "?page=1&q=a%26b");
        EXPECT_EQ(r.header("Host"), fmt::format("127.0.0.1:{}", engine.port()));
        auto names = r.header_names();
        if (c.body) {
            EXPECT_NE(std::ranges::find(names, "Content-type"), names.end()) << "exact spelling";
            EXPECT_EQ(r.header("Content-type"), "application/json");
            EXPECT_EQ(r.body, *c.body);
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body->size()));
        } else {
            EXPECT_EQ(r.header("Content-Type"), std::nullopt);
            EXPECT_EQ(r.body, "");
        }
        EXPECT_EQ(r.header("Connection"), c.close ? std::optional<std::string>("close") : std::nullopt);
    }
}

TEST(HttpClient, AnyStatusIsAValueWithItsBody) {
    FakeEngine engine;
    engine.on("GET", "/missing", FakeReply{.status = 404, .body = R"({"code":404,"message":"no"})"});
    engine.on("POST", "/broken", FakeReply{.status = 500, .body = "engine broke", .content_type = "text/plain"});
    engine.on("GET", "/empty", FakeReply{.status = 204, .body = ""});

    auto missing = send_now(request(Method::GET, engine.base_url() + "/missing"));
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, R"({"code":404,"message":"no"})");
    EXPECT_TRUE(missing->is_json());

    auto broken = send_now(request(Method::POST, engine.base_url() + "/broken"));
    ASSERT_TRUE(broken.has_value()) << broken.error();
    EXPECT_EQ(broken->status, 500u);
    EXPECT_EQ(broken->body, "engine broke");
    EXPECT_FALSE(broken->is_json());

    engine.on("HEAD", "/file", FakeReply{.body = "twelve bytes"});
    auto head = send_now(request(Method::HEAD, engine.base_url() + "/file"));
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, 200u);
    EXPECT_EQ(head->body, "");

    auto empty = send_now(request(Method::GET, engine.base_url() + "/empty"));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->status, 204u);
    EXPECT_FALSE(empty->is_json());
}

TEST(HttpClient, ChunkedReplyIsReassembled) {
    FakeEngine engine;
    std::string body = R"({"code":200,"data":{"streams":["a","b","c"],"note":"several small chunks"}})";
    engine.set_default(FakeReply{.body = body, .chunked = true});
    auto res = send_now(request(Method::GET, engine.base_url() + "/v1/x"));
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, body);
    EXPECT_TRUE(res->is_json());
}

TEST(HttpClient, LargeBodiesBothWaysAndTheResponseLimit) {
    FakeEngine engine;
    std::string big(1536 * 1024, 'x');
    engine.set_default([](const zeri::test::RecordedRequest& r) { return FakeReply{.body = r.body}; });
    auto req = request(Method::POST, engine.base_url() + "/echo");
    req.json_body = big;
    auto res = send_now(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, big);

    req.body_limit = big.size() - 1;
    EXPECT_FALSE(send_now(req).has_value());
}

TEST(HttpClient, HttpsWithTheCertificateCheckOnlyWhenAsked) {
    FakeEngine engine(FakeEngine::Transport::Tls);
    engine.on("POST", "/v1/x", FakeReply{.body = R"({"code":200,"data":1})"});
    // by name, so the server name goes out in the handshake too
    auto req = request(Method::POST, fmt::format("https://localhost:{}/v1/x?y=1", engine.port()));
    req.json_body = R"({"a":1})";
    auto res = send_now(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, R"({"code":200,"data":1})");
    ASSERT_EQ(engine.request_count(), 1u);
    EXPECT_EQ(engine.requests()[0].target, "/v1/x?y=1");
    EXPECT_EQ(engine.requests()[0].body, R"({"a":1})");

    req.verify_tls = true;  // self-signed: nobody vouches for it
    EXPECT_FALSE(send_now(req).has_value());
    EXPECT_EQ(engine.request_count(), 1u);
}

TEST(HttpClient, FailedExchangesAreErrors) {
    FakeEngine engine;
    engine.on("GET", "/hangup", FakeReply{.close_without_answer = true});
    const std::string urls[] = {
        fmt::format("http://127.0.0.1:{}/v1/x", closed_port()),  // refused
        engine.base_url() + "/hangup",
        "not a url",
        "ftp://127.0.0.1/x",
        "http:///nohost",
    };
    for (const auto& url : urls) {
        auto res = send_now(request(Method::GET, url));
        ASSERT_FALSE(res.has_value()) << url;
        EXPECT_FALSE(res.error().empty());
        EXPECT_NE(res.error(), "deadline has elapsed") << url;
    }
}

TEST(HttpClient, DeadlineCoversTheWholeExchange) {
    FakeEngine engine;
    engine.on("GET", "/slow", FakeReply{.delay = std::chrono::seconds(30)});
    auto req = request(Method::GET, engine.base_url() + "/slow");
    req.deadline = std::chrono::milliseconds(200);
    auto res = send_now(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), "deadline has elapsed");
    EXPECT_EQ(engine.request_count(), 1u);  // it was sent; the answer never came in time

    auto quick = request(Method::GET, engine.base_url() + "/quick");
    quick.deadline = std::chrono::seconds(30);
    EXPECT_TRUE(send_now(quick).has_value());
}

TEST(HttpClient, UserinfoNeitherSentAsHostNorLogged) {
    zeri::test::TempDir dir;
    zeri::logger::init_log("info", dir.path());
    struct LogOff {
        ~LogOff() { zeri::logger::shutdown_log(); }
    } log_off;

    FakeEngine engine;
    engine.on("POST", "/v1/cs/apps/a/forward", FakeReply{.status = 409, .body = R"({"code":409})"});
    const auto port = engine.port();
    const auto refused = closed_port();

    auto ok = request(Method::GET, fmt::format("http://admin:s3cret@127.0.0.1:{}/v1/cs/apps?x=1", port));
    ok.peer = "Orvane Engine Server";
    ok.log_target = "zeri::rs::test";
    ASSERT_TRUE(send_now(ok).has_value());
    EXPECT_EQ(engine.requests().at(0).header("Host"), fmt::format("127.0.0.1:{}", port));

    auto conflict = request(Method::POST, engine.base_url() + "/v1/cs/apps/a/forward");
    conflict.json_body = "{}";
    ASSERT_EQ(send_now(conflict).value().status, 409u);

    auto down = request(Method::DELETE, fmt::format("http://127.0.0.1:{}/v1/x", refused));
    down.peer = "Orvane Rest Server";
    auto err = send_now(down);
    ASSERT_FALSE(err.has_value());

    std::string access = dir.read("zeri-access.log");
    std::string errors = dir.read("zeri-error.log");
    EXPECT_EQ(access.find("s3cret"), std::string::npos) << access;
    EXPECT_EQ(access.find("admin"), std::string::npos) << access;
    const std::string expected_access[] = {
        fmt::format(" - INFO - zeri::rs::test - send request to Orvane Engine Server : get "
                    "http://127.0.0.1:{}/v1/cs/apps?x=1\n",
                    port),
        fmt::format(
            " - INFO - zeri - send request to Orvane Config Server : post http://127.0.0.1:{}/v1/cs/apps/a/forward\n",
            port),
        " - WARN - zeri - response from Orvane Config Server, status code = 409, body = {\"code\":409}\n",
        fmt::format(" - INFO - zeri - send request to Orvane Rest Server : delete http://127.0.0.1:{}/v1/x\n", refused),
        fmt::format(" - ERROR - zeri - http request to Orvane Rest Server meet exception : {}\n", err.error()),
    };
    for (const auto& line : expected_access)
        EXPECT_NE(access.find(line), std::string::npos) << line << "\nin:\n" << access;
    EXPECT_EQ(errors.find("send request"), std::string::npos);
    EXPECT_NE(errors.find("status code = 409"), std::string::npos);
    EXPECT_NE(errors.find("meet exception"), std::string::npos);
}

}  // namespace client_test
