// HTTP/2 through the server: prior knowledge on plain TCP, ALPN on TLS, same pipeline as HTTP/1.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "net/app.h"
#include "net/extract.h"
#include "net/static_files.h"
#include "support/compress.h"
#include "support/curl.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace h2_server_test {

using namespace zeri;
using test::CurlRequest;
using test::HttpVersion;
using test::TestServer;

struct Counter {
    std::atomic<int> seen{0};
};

net::AppFactory mixed_app(std::filesystem::path static_root, std::shared_ptr<Counter> counter) {
    return [static_root, counter] {
        net::App app;
        app.session = true;
        app.middleware.push_back([counter](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
            ++counter->seen;
            co_return co_await next(req);
        });
        app.router.add(net::GET, "/apps/{app_name}", [](net::Request& req) -> net::Task<net::Response> {
            co_return net::reply_text(200, "app " + req.param("app_name") + " q=" + req.query);
        });
        app.router.add(net::POST, "/json", [](net::Request& req) -> net::Task<net::Response> {
            auto v = net::json_value(req);
            if (!v) co_return v.error();
            co_return net::reply_json(200, *v);
        });
        app.router.add(net::POST, "/size", [](net::Request& req) -> net::Task<net::Response> {
            co_return net::reply_text(200, std::to_string(req.body.size()));
        });
        app.router.add(net::GET, "/login", [](net::Request& req) -> net::Task<net::Response> {
            req.session->insert("user", "h2");
            co_return net::reply_text(200, "in");
        });
        app.router.add(net::GET, "/throw", [](net::Request&) -> net::Task<net::Response> {
            throw std::runtime_error("h2 fault");
            co_return net::reply_empty(200);
        });
        app.fallback = net::static_files({static_root, "/static"});
        return app;
    };
}

struct Exchange {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
};

class NetH2Server : public ::testing::Test {
protected:
    void SetUp() override {
        file_.resize(3 * 1024 * 1024 + 5);
        for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>(i ^ (i >> 9));
        dir_.write("static/data.bin", file_);
        dir_.write("static/a.css", "p{}");
    }

    std::vector<Exchange> exchanges() const {
        const std::string json = R"({"a":[1,2.5,"x"],"b":null})";
        return {
            {"route with param and query", "GET", "/apps/cam1?x=1", {}, {}},
            {"no route", "GET", "/apps/", {}, {}},
            {"wrong method", "DELETE", "/apps/cam1", {}, {}},
            {"json", "POST", "/json", {"Content-Type: application/json"}, json},
            {"gzip json", "POST", "/json", {"Content-Type: application/json", "Content-Encoding: gzip"},
             test::gzip_bytes(json)},
            {"bad json", "POST", "/json", {"Content-Type: application/json"}, std::string("{")},
            // Small on the wire, past the limit once decoded: refused by the pipeline on both.
            {"too large decoded", "POST", "/size", {"Content-Encoding: gzip"},
             test::gzip_bytes(std::string(8 * 1024 * 1024, 'z'))},
            {"decoded", "POST", "/size", {"Content-Encoding: gzip"}, test::gzip_bytes(std::string(1000, 'z'))},
            {"fault", "GET", "/throw", {}, {}},
            {"static css", "GET", "/static/a.css", {}, {}},
            {"static big", "GET", "/static/data.bin", {}, {}},
            {"static escape", "GET", "/static/..%2Fsecret", {}, {}},
        };
    }

    // Each exchange over HTTP/1.1 and over HTTP/2 gives the same status, type and body.
    void compare(const TestServer& srv, HttpVersion h2) {
        for (const Exchange& e : exchanges()) {
            SCOPED_TRACE(e.name);
            CurlRequest req;
            req.method = e.method;
            req.url = srv.url(e.path);
            req.headers = e.headers;
            req.headers.push_back("Expect:");
            req.body = e.body;
            auto one = test::curl_perform(req);
            req.version = h2;
            auto two = test::curl_perform(req);
            ASSERT_TRUE(one.ok()) << one.error;
            ASSERT_TRUE(two.ok()) << two.error;
            EXPECT_EQ(one.http_version, 11);
            EXPECT_EQ(two.http_version, 20);
            EXPECT_EQ(one.status, two.status);
            EXPECT_EQ(one.header("content-type"), two.header("content-type"));
            EXPECT_TRUE(one.body == two.body) << one.body.size() << " vs " << two.body.size();
        }
        // Spot checks that the pair above is also right.
        CurlRequest req;
        req.url = srv.url("/apps/cam1?x=1");
        req.version = h2;
        EXPECT_EQ(test::curl_perform(req).body, "app cam1 q=x=1");
        req.url = srv.url("/static/data.bin");
        EXPECT_TRUE(test::curl_perform(req).body == file_);
        req.url = srv.url("/login");
        auto login = test::curl_perform(req);
        ASSERT_EQ(login.header_all("set-cookie").size(), 1u);
        EXPECT_TRUE(login.header("set-cookie")->ends_with("; Path=/; HttpOnly; SameSite=Lax"));

        // Several requests share one HTTP/2 connection. (curl 7.88 can not reuse a prior-knowledge
        // connection, so this is checked on TLS only.)
        if (h2 == HttpVersion::Http2) {
            test::CurlSession session;
            req.url = srv.url("/apps/a");
            auto a = session.perform(req);
            auto b = session.perform(req);
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(b.status, 200) << b.error;
            EXPECT_EQ(b.http_version, 20);
            EXPECT_EQ(b.new_connections, 0);
        }
    }

    test::TempDir dir_;
    std::string file_;
};

TEST_F(NetH2Server, PriorKnowledgeOnPlainTcp) {
    auto counter = std::make_shared<Counter>();
    TestServer srv(mixed_app(dir_.path() / "static", counter));
    compare(srv, HttpVersion::Http2PriorKnowledge);
    EXPECT_GT(counter->seen.load(), 0);
}

TEST_F(NetH2Server, AlpnOnTls) {
    const std::string cmd = "cd '" + dir_.path().string() +
                            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k8.pem -out cert.pem -days 2 "
                            "-subj /CN=127.0.0.1 > ssl.log 2>&1 && openssl rsa -in k8.pem -traditional -out k1.pem "
                            ">> ssl.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir_.read("ssl.log");
    auto counter = std::make_shared<Counter>();
    TestServer srv(mixed_app(dir_.path() / "static", counter), TestServer::small_settings(),
                   net::TlsConfig{(dir_.path() / "cert.pem").string(), (dir_.path() / "k1.pem").string()});
    compare(srv, HttpVersion::Http2);
}

TEST_F(NetH2Server, IdleConnectionClosedAfterKeepAlive) {
    auto settings = TestServer::small_settings();
    settings.keep_alive = std::chrono::milliseconds(100);
    TestServer srv(mixed_app(dir_.path() / "static", std::make_shared<Counter>()), settings);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The client preface and an empty SETTINGS frame, then silence.
    const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
    ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0);  // closed by the server, not by our 5 s receive time-out
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[3], '\x04');  // it answered with its SETTINGS first
    ::close(fd);
}

}  // namespace h2_server_test
