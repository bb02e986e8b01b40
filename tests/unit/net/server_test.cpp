// The HTTP server and its pipeline, driven over real sockets by libcurl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "net/app.h"
#include "net/server.h"
#include "support/curl.h"
#include "support/orvane_fixture.h"
#include "support/raw_client.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace server_test {

using namespace zeri;
using test::CurlRequest;
using test::CurlResponse;
using test::HttpVersion;
using test::RawClient;
using test::TestServer;

// The small handlers here each answer with a text of their own, mostly a prefix plus the path
// parameters, so a test can tell from the body alone which route was chosen and what was captured.
net::Task<net::Response> list_apps(net::Request&) { co_return net::reply_text(200, "list"); }
net::Task<net::Response> get_app(net::Request& req) { co_return net::reply_text(200, "get:" + req.param("app_name")); }
net::Task<net::Response> add_app(net::Request& req) { co_return net::reply_text(200, "add:" + req.body); }
net::Task<net::Response> channel_list(net::Request&) { co_return net::reply_text(200, "channel-list"); }
net::Task<net::Response> channel_delete(net::Request& req) {
    co_return net::reply_text(200, "delete:" + req.param("channel_id"));
}
net::Task<net::Response> mp4_file(net::Request& req) {
    co_return net::reply_text(200, "mp4:" + req.param("app_name") + "/" + req.param("stream_name") + "/" +
                                       req.param("file_path"));
}
// Writes the peer as "address port". Two replies with the same text therefore came over the same
// client socket, which the keep-alive test relies on; the address tests compare the first part.
net::Task<net::Response> peer(net::Request& req) {
    co_return net::reply_text(200, req.remote_addr + " " + std::to_string(req.remote_port));
}
// Serves both /size and /upload, so these routes differ only in their body limit. It answers with
// the number of bytes that arrived, which also shows that a chunked body was put together in full.
net::Task<net::Response> body_size(net::Request& req) {
    co_return net::reply_text(200, std::to_string(req.body.size()));
}
// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would come out of a plain function call and not out of the coroutine body, which is the case to
// be tested.
net::Task<net::Response> throws_runtime(net::Request&) {
    throw std::runtime_error("handler fault");
    co_return net::reply_empty(200);
}
net::Task<net::Response> throws_panic(net::Request&) {
    ZPANIC("handler panic");
    co_return net::reply_empty(200);
}
net::Task<net::Response> with_body_head(net::Request&) { co_return net::reply_text(200, "abcdef"); }
// What a request brought, to see that nothing of one request leaks into the next.
net::Task<net::Response> echo(net::Request& req) {
    // A POST to /echo/7?a=1 with three headers and the body abc gives "[POST /echo/7 q=a=1 h=3
    // b=abc p=7 n=1]". On the route without {id} the p field is expected to be empty and n to be
    // 0.
    co_return net::reply_text(200, "[" + req.method_name + " " + req.path + " q=" + req.query +
                                       " h=" + std::to_string(req.headers.items.size()) + " b=" + req.body +
                                       " p=" + req.param("id") + " n=" + std::to_string(req.params.size()) + "]");
}
// Must stay far larger than what the socket buffers on both sides can take in. Otherwise the whole
// reply could be handed to the kernel and the write to a client that does not read would never
// stall.
constexpr std::size_t kBigReply = 16 * 1024 * 1024;
net::Task<net::Response> big_reply(net::Request&) { co_return net::reply_text(200, std::string(kBigReply, 'x')); }

// Some entries overlap on purpose: /v1/vplan/channel/list exists under GET while the pattern with
// {channel_id} exists only under DELETE, so the same path must reach different handlers by method.
// An optional fourth field raises the body limit of a single route, here to 8 MiB for /upload.
const net::Route kRoutes[] = {
    {net::GET, "/v1/cs/apps", list_apps},
    {net::GET, "/v1/cs/apps/{app_name}", get_app},
    {net::POST, "/v1/cs/app", add_app},
    {net::GET, "/v1/vplan/channel/list", channel_list},
    {net::DELETE, "/v1/vplan/channel/{channel_id}", channel_delete},
    {net::GET, "/v1/nvr/mp4/{app_name}/{stream_name}/{file_path}", mp4_file},
    {net::GET, "/peer", peer},
    {net::POST, "/size", body_size},
    {net::POST, "/upload", body_size, 8 * 1024 * 1024},
    {net::GET, "/throw", throws_runtime},
    {net::GET, "/panic", throws_panic},
    {net::HEAD, "/head", with_body_head},
    {net::GET, "/big", big_reply},
    {net::POST, "/echo/{id}", echo},
    {net::GET, "/echo", echo},
};

// Counts what a filter layer sees, across the workers.
struct Seen {
    // Guards paths, which the filter appends to from the server's threads while the test reads it
    // from its own.
    std::mutex mu;
    std::vector<std::string> paths;
};

// The returned factory builds a fresh App at each call, but every one captures the same Seen. The
// record is thus complete no matter how many times the server calls the factory.
net::AppFactory routed_app(std::shared_ptr<Seen> seen) {
    return [seen] {
        net::App app;
        app.router = net::Router(kRoutes);
        // The filter notes the path before it decides anything, so a blocked or unmatched request
        // is recorded as well. For /blocked it answers without calling next, which is why that
        // path gets a 401 although the route table does not contain it.
        app.middleware.push_back([seen](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
            {
                // The inner block releases the lock before the co_await below. Held across a
                // suspension, it could block other requests or be unlocked on a different thread
                // from the one that took it.
                std::lock_guard lk(seen->mu);
                seen->paths.push_back(req.path);
            }
            if (req.path == "/blocked") co_return net::reply_text(401, "blocked");
            co_return co_await next(req);
        });
        return app;
    };
}

// Does one request and waits for the reply. A transport failure shows in ok() and error of the
// result, so a test that expects a refused or cut connection checks ok() and not the status.
CurlResponse get(const std::string& url, std::string method = "GET") {
    CurlRequest r;
    r.method = std::move(method);
    r.url = url;
    return test::curl_perform(r);
}

struct RouteCase {
    const char* method;
    const char* path;
    long status;
    const char* body;
};

TEST(NetServerRouting, TableOfPathsAndMethods) {
    auto seen = std::make_shared<Seen>();
    TestServer srv(routed_app(seen));
    const RouteCase cases[] = {
        {"GET", "/v1/cs/apps", 200, "list"},
        {"GET", "/v1/cs/apps/", 404, ""},        // trailing slash is another path
        {"GET", "/V1/cs/apps", 404, ""},         // case matters
        {"POST", "/v1/cs/apps", 404, ""},        // known only under GET
        {"HEAD", "/v1/cs/apps", 404, ""},        // HEAD is not GET
        {"PROPFIND", "/v1/cs/apps", 404, ""},
        {"GET", "//v1/cs/apps", 404, ""},        // no slash merging
        {"GET", "/v1/cs/apps?x=1&y=2", 200, "list"},  // query takes no part
        {"GET", "/v1/cs/apps/cam1", 200, "get:cam1"},
        {"GET", "/v1/cs/apps/cam1?x=/y", 200, "get:cam1"},
        {"GET", "/v1/cs/apps/cam%2F1", 200, "get:cam%2F1"},  // parameters are raw segments
        {"GET", "/v1/cs/apps/cam1/", 404, ""},
        {"GET", "/v1/cs/apps//", 404, ""},       // a parameter never matches an empty segment
        {"POST", "/v1/cs/app", 200, "add:"},
        {"GET", "/v1/vplan/channel/list", 200, "channel-list"},
        {"DELETE", "/v1/vplan/channel/list", 200, "delete:list"},
        {"GET", "/v1/vplan/channel/7", 404, ""},
        {"GET", "/v1/nvr/mp4/a/b/c.mp4", 200, "mp4:a/b/c.mp4"},
        {"GET", "/v1/nvr/mp4/a/b", 404, ""},
        {"GET", "/v1/nvr/mp4/a/b/c/d", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"GET", "/blocked", 401, "blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // The requests run strictly one after the other, each waiting for its reply. The
        // comparison by index after the loop depends on this order.
        auto r = get(srv.url(c.path), c.method);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // An unmatched request gets an explicit zero length, so that the client knows where the
        // reply ends, and no content type since there is no content.
        if (c.status == 404) {
            EXPECT_EQ(r.header("content-length"), "0");
            EXPECT_FALSE(r.header("content-type").has_value());
        }
    }
    // The filter layer saw every request, also the unmatched ones, with the raw path.
    std::lock_guard lk(seen->mu);
    // An assertion that ends the test, because the loop below indexes both lists in step. It also
    // fails if a request passed the filter twice or not at all.
    ASSERT_EQ(seen->paths.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string_view p = cases[i].path;
        // For "/v1/cs/apps?x=1&y=2" the question mark is at index 11, which leaves "/v1/cs/apps".
        // Without a query, find gives npos and substr keeps the whole string.
        EXPECT_EQ(seen->paths[i], p.substr(0, p.find('?')));
    }
}

// Compiling refuses a pattern without a leading slash, a parameter without a name, an unclosed
// brace and a parameter that fills only part of a segment. A parameter thus stands for exactly one
// whole segment.
TEST(NetServerRouting, PatternCompileAndMatch) {
    EXPECT_FALSE(net::PathPattern::compile("no/slash"));
    EXPECT_FALSE(net::PathPattern::compile("/a/{}"));
    EXPECT_FALSE(net::PathPattern::compile("/a/{x"));
    EXPECT_FALSE(net::PathPattern::compile("/a/x{y}"));
    auto p = net::PathPattern::compile("/a/{x}/b");
    ASSERT_TRUE(p);
    std::map<std::string, std::string, std::less<>> params;
    EXPECT_TRUE(p->match("/a/1/b", &params));
    EXPECT_EQ(params["x"], "1");
    params.clear();
    EXPECT_FALSE(p->match("/a//b", &params));
    EXPECT_FALSE(p->match("/a/1/b/", &params));
    // A failed match must leave nothing behind, even where a parameter had fitted before the
    // mismatch: in "/a/1/b/" the segment 1 suits {x}, and only the trailing slash spoils the
    // match.
    EXPECT_TRUE(params.empty());
    auto root = net::PathPattern::compile("/");
    ASSERT_TRUE(root);
    // The map is optional; without it the call only tells whether the path fits.
    EXPECT_TRUE(root->match("/"));
    EXPECT_FALSE(root->match("//"));
}

// A literal pattern wins over any pattern with a parameter, wherever the table lists it; a
// literal path known only under another method leaves the parameter routes to answer.
TEST(NetServerRouting, LiteralRoutesWinAndFallThroughByMethod) {
    using Fn = net::Task<net::Response> (*)(net::Request&);
    // The handlers are held as plain function pointers so that the router's answer can be compared
    // by identity, without running a server or a coroutine.
    const Fn param = get_app, literal = list_apps, post_param = add_app, first = peer, second = body_size;
    // The parameter route stands before the literal one to show that table order does not decide
    // between them. The two /dup entries are equally literal, and there the order does count: the
    // first one listed wins.
    const net::Route routes[] = {
        {net::GET, "/a/{x}", param},   {net::GET, "/a/b", literal}, {net::POST, "/{p}/b", post_param},
        {net::GET, "/dup", first},     {net::GET, "/dup", second},
    };
    net::Router router(routes);
    auto found = [&](net::Method m, std::string_view path, std::map<std::string, std::string, std::less<>>& params) {
        const net::Handler* h = router.find(m, path, params);
        // target gives a null pointer unless the stored callable has exactly the type Fn. Every
        // route in this test must therefore be a plain function; a lambda in the table would make
        // the dereference invalid.
        return h ? *h->target<Fn>() : nullptr;
    };
    std::map<std::string, std::string, std::less<>> params;
    EXPECT_EQ(found(net::GET, "/a/b", params), literal);
    EXPECT_TRUE(params.empty());
    EXPECT_EQ(found(net::GET, "/a/c", params), param);
    EXPECT_EQ(params["x"], "c");
    params.clear();
    // The literal /a/b is known only under GET, so a POST goes on to /{p}/b and captures p as "a".
    // The DELETE below finds no route under its method and gets null.
    EXPECT_EQ(found(net::POST, "/a/b", params), post_param);
    EXPECT_EQ(params["p"], "a");
    EXPECT_EQ(found(net::DELETE, "/a/b", params), nullptr);
    EXPECT_EQ(found(net::GET, "/dup", params), first);
    EXPECT_EQ(found(net::GET, "/a/b/", params), nullptr);
}

TEST(NetServerRouting, CatchAllFallbackGetsEveryMethodAndPath) {
    TestServer srv([] {
        net::App app;
        app.fallback = [](net::Request& req) -> net::Task<net::Response> {
            // Uses target and not path, since target still has the query: the last case expects
            // "/a/b?c=d" back unchanged.
            co_return net::reply_text(200, req.method_name + " " + req.target);
        };
        return app;
    });
    for (auto [method, path] : {std::pair{"GET", "/"}, {"POST", "/anything"}, {"DELETE", "/a/b?c=d"}}) {
        auto r = get(srv.url(path), method);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::string(method) + " " + path);
    }
}

TEST(NetServer, ThrowingHandlerAnswers500AndServerGoesOn) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    // The repeated /throw after the panic shows that neither kind of failure spoils the server for
    // the next request. The reply has no body, so the text of the exception does not reach the
    // client.
    for (const char* path : {"/throw", "/panic", "/throw"}) {
        auto r = get(srv.url(path));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(get(srv.url("/v1/cs/apps")).body, "list");
}

TEST(NetServer, KeepAliveServesTwoRequestsOnOneConnection) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    // A session keeps its connection between calls, so the second request can reuse it; the counts
    // of new connections, 1 and then 0, confirm that it did.
    test::CurlSession session;
    CurlRequest req;
    req.url = srv.url("/peer");
    auto first = session.perform(req);
    auto second = session.perform(req);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(first.new_connections, 1);
    EXPECT_EQ(second.new_connections, 0);
    EXPECT_EQ(first.body, second.body);  // same peer port: the same connection
    // HTTP/1.1 connections persist by default, so the server need not announce it.
    EXPECT_FALSE(second.header("connection").has_value());
}

TEST(NetServer, IdleConnectionClosedAfterKeepAlive) {
    auto settings = TestServer::small_settings();
    settings.keep_alive = std::chrono::milliseconds(100);
    TestServer srv(routed_app(std::make_shared<Seen>()), settings);
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    // The request does not ask for the connection to be closed, so the close seen below can only
    // come from the idle time-out, after the full reply was sent.
    c.send("GET /v1/cs/apps HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string text = c.read_all(&closed);
    EXPECT_TRUE(closed);  // the server ended the idle connection itself
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\nlist")) << text;
}

TEST(NetServer, SilentClientClosedAfterHeadTimeout) {
    auto settings = TestServer::small_settings();
    settings.head_timeout = std::chrono::milliseconds(100);
    TestServer srv(routed_app(std::make_shared<Seen>()), settings);
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    // The blank line that ends the head is missing, so the server has no request to answer. It is
    // expected to close without sending anything, not even an error status.
    c.send("GET /v1/cs/apps HTTP/1.1\r\n");  // never finished
    bool closed = false;
    EXPECT_EQ(c.read_all(&closed), "");
    EXPECT_TRUE(closed);
}

TEST(NetServer, ReplyToAClientThatStopsReadingIsCutAfterIoTimeout) {
    auto settings = TestServer::small_settings();
    settings.io_timeout = std::chrono::milliseconds(200);
    // Declared before the server, so it captures from the server's start and is destroyed only
    // after the server is gone.
    test::ts::LogCapture log;
    TestServer srv(routed_app(std::make_shared<Seen>()), settings);
    RawClient c(srv.port(), 64 * 1024);
    ASSERT_TRUE(c.ok());
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Until the server has given up, at most a minute.
    test::eventually([&] { return log.text().find(" was cut off : ") != std::string::npos; });
    bool closed = false;
    // Reading starts only now that the server has given up. Reading earlier would make room in the
    // buffers, let the write go on and perhaps let the whole reply through.
    std::string text = c.read_all(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 200);
    // What the kernel had already taken still arrives, hence the status line above. Even with the
    // head counted in, the text must be shorter than the body alone would be.
    EXPECT_LT(text.size(), kBigReply);  // the server gave up on the stalled write
}

TEST(NetServer, TricklingRequestHeadIsCutAtHeadTimeout) {
    // Every piece comes well within the head time-out, the whole head does not: the time-out
    // counts from the first byte and is not renewed by each piece.
    auto settings = TestServer::small_settings();
    settings.head_timeout = std::chrono::milliseconds(300);
    TestServer srv(routed_app(std::make_shared<Seen>()), settings);
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    const std::string request = "GET /v1/cs/apps HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
    // The request has 106 bytes, so it goes out in 18 pieces of at most 6. With 40 ms after each,
    // the last piece leaves no sooner than 680 ms after the first, well past the 300 ms limit,
    // while each single gap stays far below it.
    for (std::size_t i = 0; i < request.size(); i += 6) {
        c.send(request.substr(i, 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    bool closed = false;
    EXPECT_EQ(c.read_all(&closed), "");
    EXPECT_TRUE(closed);
}

TEST(NetServer, BrokenRequestsAnsweredAndConnectionCloses) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    // The cases cover a header line without a colon, an unknown version, a length that is not a
    // number, a bad chunk size, an oversized head and an oversized body. The last one sends no
    // body at all: the declared length is enough for the 413.
    const std::pair<std::string, const char*> cases[] = {
        {"GET /v1/cs/apps HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /v1/cs/apps HTTP/9.9\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /size HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
        {"POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
        {"GET /v1/cs/apps HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"POST /size HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", "HTTP/1.1 413 "},
    };
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(status);
        RawClient c(srv.port());
        ASSERT_TRUE(c.ok());
        c.send(request);
        bool closed = false;
        std::string text = c.read_all(&closed);
        EXPECT_TRUE(text.starts_with(status)) << text.substr(0, 200);
        // After a broken request the server cannot tell where the next one would start, so it must
        // announce the close and then carry it out.
        EXPECT_NE(text.find("connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(get(srv.url("/v1/cs/apps")).status, 200);
}

TEST(NetServer, PipelinedRequestsAnsweredInOrder) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    // Both requests go out in one send, so the second is already waiting while the first is
    // handled. Its "Connection: close" ends the connection after the second reply, which lets
    // read_all come to an end.
    c.send("GET /v1/cs/apps/a HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/cs/apps/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string text = c.read_all();
    auto a = text.find("get:a");
    auto b = text.find("get:b");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b);
}

TEST(NetServer, RequestsOnOneConnectionShareNothing) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    // The first request brings three headers, a query, a body and a path parameter; the second
    // brings one header and nothing else. Anything left over from the first would show in the
    // second echo, where all fields but h=1 and n=0 must be empty.
    c.send("POST /echo/7?a=1 HTTP/1.1\r\nHost: x\r\nX-One: 1\r\nContent-Length: 3\r\n\r\nabc"
           "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string text = c.read_all();
    EXPECT_NE(text.find("[POST /echo/7 q=a=1 h=3 b=abc p=7 n=1]"), std::string::npos) << text;
    EXPECT_NE(text.find("[GET /echo q= h=1 b= p= n=0]"), std::string::npos) << text;
}

// Heads and bodies cut anywhere are put together; a request cut off by the client's end of
// sending gets no answer.
TEST(NetServer, RequestsArrivingInPiecesAreAssembled) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    {
        RawClient c(srv.port());
        ASSERT_TRUE(c.ok());
        // The cuts fall inside the method, inside a header name, between header lines and inside
        // the body. The body comes as "ab" and "cde", which makes the 5 bytes that the reply must
        // report.
        for (std::string_view piece : {"PO", "ST /size HTTP/1.1\r\nHost: x\r\nContent-Le", "ngth: 5\r\n",
                                       "Connection: close\r\n\r\nab", "cde"}) {
            c.send(piece);
            // The pause makes it likely that the pieces arrive as separate reads; sent back to
            // back, they could be merged on the way.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string text = c.read_all();
        EXPECT_TRUE(text.starts_with("HTTP/1.1 200 ")) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\n5")) << text;
    }
    // The first text stops before the blank line of the head, the second after 2 of the 5
    // announced body bytes.
    for (std::string_view cut : {"GET /v1/cs/apps HTTP/1.1\r\nHost: x\r\n", "POST /size HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}) {
        RawClient c(srv.port());
        ASSERT_TRUE(c.ok());
        c.send(cut);
        c.finish_sending();
        bool closed = false;
        EXPECT_EQ(c.read_all(&closed), "") << cut;
        EXPECT_TRUE(closed);
    }
}

TEST(NetServer, Http10ClosesUnlessAskedToKeepAlive) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    {
        RawClient c(srv.port());
        c.send("GET /v1/cs/apps HTTP/1.0\r\n\r\n");
        bool closed = false;
        std::string text = c.read_all(&closed);
        EXPECT_TRUE(closed);
        EXPECT_NE(text.find("connection: close\r\n"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("list"));
    }
    CurlRequest req;
    req.url = srv.url("/v1/cs/apps");
    req.version = HttpVersion::Http10;
    // In HTTP/1.0 closing is the default, so a client must ask for persistence, and the server
    // must confirm it in its reply for the client to count on it.
    req.headers = {"Connection: keep-alive"};
    auto r = test::curl_perform(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("connection"), "keep-alive");
}

TEST(NetServer, HeadKeepsLengthWithoutBody) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    RawClient c(srv.port());
    // The handler returns "abcdef". The reply to HEAD must state its length of 6 but end at the
    // blank line, since the client would take any body bytes for the start of the next reply.
    c.send("HEAD /head HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string text = c.read_all();
    EXPECT_NE(text.find("content-length: 6\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << text;
}

TEST(NetServer, RemoteAddressAndPort) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    CurlRequest req;
    req.url = srv.url("/peer");
    req.interface = "127.0.0.2";
    auto r = test::curl_perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "127.0.0.2 " + std::to_string(r.local_port));
}

TEST(NetServer, Ipv4MappedPeerWrittenAsIpv4) {
    std::unique_ptr<TestServer> srv;
    try {
        // Listens on the IPv6 wildcard address, where IPv4 clients arrive as mapped addresses such
        // as ::ffff:127.0.0.1. The constructor throws where this cannot be bound, and the test is
        // then skipped.
        srv = std::make_unique<TestServer>(routed_app(std::make_shared<Seen>()), TestServer::small_settings(),
                                           std::nullopt, "[::]:0");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 here: " << e.what();
    }
    auto r = get("http://127.0.0.1:" + std::to_string(srv->port()) + "/peer");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.body.starts_with("127.0.0.1 ")) << r.body;
    auto r6 = get("http://[::1]:" + std::to_string(srv->port()) + "/peer");
    ASSERT_EQ(r6.status, 200) << r6.error;
    EXPECT_TRUE(r6.body.starts_with("::1 ")) << r6.body;
}

TEST(NetServer, BodyLimitsPerAppAndRoute) {
    TestServer srv(routed_app(std::make_shared<Seen>()));
    // 3 MiB lies between the two limits: too much for /size, which has no limit of its own, and
    // within the 8 MiB of /upload.
    const std::string big(3 * 1024 * 1024, 'x');
    struct Case {
        const char* path;
        bool expect_continue;
        bool chunked;
        long status;
    };
    for (const Case& c : {Case{"/size", false, false, 413}, Case{"/size", true, false, 413},
                          Case{"/size", false, true, 413}, Case{"/upload", true, false, 200},
                          Case{"/upload", false, true, 200}}) {
        SCOPED_TRACE(std::string(c.path) + (c.expect_continue ? " expect" : "") + (c.chunked ? " chunked" : ""));
        CurlRequest req;
        req.method = "POST";
        req.url = srv.url(c.path);
        req.body = big;
        // An empty "Expect:" makes libcurl drop the "Expect: 100-continue" header that it adds by
        // itself to large uploads. The cases with expect_continue rely on libcurl adding it.
        if (!c.expect_continue) req.headers.push_back("Expect:");
        // A chunked body has no declared length, so the server can find out that it is too large
        // only by counting while it reads.
        if (c.chunked) req.headers.push_back("Transfer-Encoding: chunked");
        auto r = test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, std::to_string(big.size()));
        }
    }
    // Under the limit, with and without 100-continue.
    for (bool expect : {false, true}) {
        CurlRequest req;
        req.method = "POST";
        req.url = srv.url("/size");
        // Exactly the limit, to show that the limit itself is still allowed.
        req.body = std::string(net::kDefaultMaxBody, 'y');
        if (!expect) req.headers.push_back("Expect:");
        auto r = test::curl_perform(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, std::to_string(net::kDefaultMaxBody));
    }
}

TEST(NetServerBind, AddressForms) {
    struct Case {
        const char* address;
        bool ok;
    };
    // Both a host and a port are required, and an IPv6 address needs brackets, as its own colons
    // would otherwise blur where the port starts. Port 0 lets the system choose a free one. Names
    // under .invalid are reserved and never resolve.
    const Case cases[] = {
        {"127.0.0.1:0", true},   {"localhost:0", true},  {"[::1]:0", true},
        {"8081", false},         {"0.0.0.0:", false},    {":8081", false},
        {"127.0.0.1:99999", false}, {"127.0.0.1:80a", false}, {"[::1]", false},
        {"::1:0", false},        {"", false},            {"no-such-host.invalid:0", false},
    };
    for (const auto& c : cases) {
        auto s = net::HttpServer::bind(c.address, [] { return net::App{}; });
        if (std::string_view(c.address) == "[::1]:0" && !s) continue;  // no IPv6 loopback here
        EXPECT_EQ(s.has_value(), c.ok) << c.address << " " << (s ? "" : s.error());
    }
}

TEST(NetServerBind, PortInUseFails) {
    auto first = net::HttpServer::bind("127.0.0.1:0", [] { return net::App{}; });
    ASSERT_TRUE(first);
    // The first server is never started, yet it holds the port from bind on; port() gives the
    // number the system chose in place of 0.
    auto second = net::HttpServer::bind("127.0.0.1:" + std::to_string((*first)->port()), [] { return net::App{}; });
    EXPECT_FALSE(second);
}

TEST(NetServerLifecycle, ConnectionWaitsInListenQueueUntilStart) {
    auto s = net::HttpServer::bind("127.0.0.1:0", routed_app(std::make_shared<Seen>()), TestServer::small_settings());
    ASSERT_TRUE(s);
    auto& server = **s;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/cs/apps";
    auto pending = std::async(std::launch::async, [url] { return get(url); });
    // The kernel completes the connection since the socket is already listening, but nobody
    // accepts it yet. The client must therefore still be waiting after 200 ms, neither refused nor
    // answered.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server.start();
    auto r = pending.get();
    EXPECT_EQ(r.status, 200) << r.error;
    server.stop(false);
    server.wait();
    EXPECT_TRUE(server.stopped());
}

// A handler that holds its request until released, to have one in flight.
struct Gate {
    // Both flags are atomic because the handler runs on a server thread while the test sets and
    // reads them from its own. entered tells the test that the request is in flight, release lets
    // the handler finish.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

net::AppFactory gated_app(std::shared_ptr<Gate> gate) {
    return [gate] {
        net::App app;
        app.router.add(net::GET, "/slow", [gate](net::Request&) -> net::Task<net::Response> {
            gate->entered = true;
            // Waiting on a timer of the coroutine's own executor suspends only this request. A
            // blocking sleep would hold the server thread and with it the other connections that
            // it serves.
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            while (!gate->release) {
                t.expires_after(std::chrono::milliseconds(5));
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            co_return net::reply_text(200, "done");
        });
        return app;
    };
}

// Gives up after about 5 seconds (1000 rounds of 5 ms) and does not report it, so callers must
// check entered afterwards.
void wait_entered(const Gate& g) {
    for (int i = 0; i < 1000 && !g.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(NetServerLifecycle, GracefulStopLetsInFlightRequestFinish) {
    auto gate = std::make_shared<Gate>();
    auto s = net::HttpServer::bind("127.0.0.1:0", gated_app(gate), TestServer::small_settings());
    ASSERT_TRUE(s);
    auto& server = **s;
    server.start();
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto pending = std::async(std::launch::async, [base] { return get(base + "/slow"); });
    wait_entered(*gate);
    ASSERT_TRUE(gate->entered);
    server.stop(true);
    // New connections are refused while the old request is still running.
    for (int i = 0; i < 100; ++i) {
        // The listener may close a little after stop returns, so this tries for a while. As long
        // as the server still accepts, /other gives a 404, which counts as ok(); only a failed
        // connection ends the loop early.
        if (!get(base + "/other").ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(get(base + "/other").ok());
    gate->release = true;
    auto r = pending.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "done");
    // The client did not ask for a close. The server adds it because it is stopping and will take
    // no further request on this connection.
    EXPECT_EQ(r.header("connection"), "close");
    server.wait();
}

TEST(NetServerLifecycle, SignalsStopTheServers) {
    // SIGTERM must stop gracefully, while SIGINT and SIGQUIT must cut requests in flight. Each
    // round binds new servers, since the ones before have been stopped.
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        auto gate = std::make_shared<Gate>();
        auto a = net::HttpServer::bind("127.0.0.1:0", gated_app(gate), TestServer::small_settings());
        auto b = net::HttpServer::bind("127.0.0.1:0", gated_app(gate), TestServer::small_settings());
        ASSERT_TRUE(a && b);
        (*a)->start();
        (*b)->start();
        // Takes plain pointers and owns nothing. Being declared after both servers, it is
        // destroyed before them.
        net::SignalWatch watch({a->get(), b->get()});
        std::string url = "http://127.0.0.1:" + std::to_string((*a)->port()) + "/slow";
        auto pending = std::async(std::launch::async, [url] { return get(url); });
        wait_entered(*gate);
        ASSERT_TRUE(gate->entered);
        ::kill(::getpid(), sig);
        if (sig == SIGTERM) {
            // The graceful stop has begun once the idle server has stopped (the servers are stopped
            // in turn); the request in flight holds the other one, and still gets its reply.
            EXPECT_TRUE(test::eventually([&] { return (*b)->stopped(); }));
            EXPECT_FALSE((*a)->stopped());
            gate->release = true;
            EXPECT_EQ(pending.get().status, 200);
        } else {
            // The gate is still shut here, so the client can only have been cut off by the stop.
            // It is opened afterwards so that the handler's loop has no reason to go on.
            EXPECT_FALSE(pending.get().ok());
            gate->release = true;
        }
        // A wait with a limit turns a server that does not stop into a failed check instead of a
        // test that hangs.
        EXPECT_TRUE((*a)->wait_for(std::chrono::seconds(10)));
        EXPECT_TRUE((*b)->wait_for(std::chrono::seconds(10)));
    }
}

}  // namespace server_test
