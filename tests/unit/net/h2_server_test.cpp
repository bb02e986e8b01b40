// HTTP/2 through the server: prior knowledge on plain TCP, ALPN on TLS, same pipeline as HTTP/1.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "net/app.h"
#include "net/extract.h"
#include "net/static_files.h"
#include "support/compress.h"
#include "support/curl.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/ts_fixtures.h"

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

// A self-signed certificate (the key in the traditional RSA form the server reads), made once.
const net::TlsConfig& tls_config() {
    static test::TempDir dir;
    static const net::TlsConfig config = [] {
        const std::string cmd = "cd '" + dir.path().string() +
                                "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k8.pem -out cert.pem -days 2 "
                                "-subj /CN=127.0.0.1 > ssl.log 2>&1 && openssl rsa -in k8.pem -traditional -out k1.pem "
                                ">> ssl.log 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << dir.read("ssl.log");
        return net::TlsConfig{(dir.path() / "cert.pem").string(), (dir.path() / "k1.pem").string()};
    }();
    return config;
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
    auto counter = std::make_shared<Counter>();
    TestServer srv(mixed_app(dir_.path() / "static", counter), TestServer::small_settings(), tls_config());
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

// ---- a client that says GOAWAY right after its request --------------------------------------

constexpr std::size_t kLongReply = 750 * 1024;

const std::string& long_reply() {
    static const std::string body = [] {
        std::string s(kLongReply, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
        return s;
    }();
    return body;
}

// The long reply made piece by piece, as a list is.
class Pieces final : public net::BodyStream {
public:
    net::Task<bool> next(std::string& out) override {
        out = long_reply().substr(at_, 16 * 1024);
        at_ += out.size();
        co_return true;
    }

private:
    std::size_t at_ = 0;
};

net::AppFactory long_reply_app() {
    return [] {
        net::App app;
        app.router.add(net::GET, "/long", [](net::Request&) -> net::Task<net::Response> {
            co_return net::reply_text(200, long_reply());
        });
        app.router.add(net::GET, "/long/made", [](net::Request&) -> net::Task<net::Response> {
            net::Response r;
            r.stream = std::make_shared<Pieces>();
            co_return r;
        });
        return app;
    };
}

// How a GoawayClient takes the reply: a wait before each read; and, once a DATA frame brings all
// but `hold_before_end` bytes of the body (its credit sent), no read for `hold`, or none ever
// again (nullopt: the fetch returns there).
struct Pace {
    std::chrono::milliseconds pause{};
    std::size_t hold_before_end = 0;  // 0: no hold
    std::optional<std::chrono::milliseconds> hold;
};

// Over a slow link, slower than the server, which keeps the buffers full; and once all but the
// reply's last frames have come, their credit sent, when the server has packed the end of the
// stream and its writer still holds some of the tail: no more reads.
constexpr Pace kTakingNoMoreOfTheTail{.pause = std::chrono::milliseconds(2), .hold_before_end = 64 * 1024};

// The same, but the reads go on after a while.
constexpr Pace pausing_at_the_tail(std::chrono::milliseconds hold) {
    Pace pace = kTakingNoMoreOfTheTail;
    pace.hold = hold;
    return pace;
}

// A bare nghttp2 client on a blocking socket, h2c with prior knowledge or TLS with ALPN "h2", with
// 16 MiB windows: it says GOAWAY(NO_ERROR) right after its one request, then reads the reply a
// little at a time and gives credit for every DATA frame it reads, so its credit still comes in
// once the server has sent the reply's last byte. It never closes before it is destroyed.
class GoawayClient {
public:
    struct Got {
        std::string status;
        std::string body;
        bool ended = false;  // END_STREAM without a reset
        std::string how;     // why it stopped short
    };

    // `Link::small_window`: the client's receive buffer small, set before connecting so that the
    // window it offers is small from the start; the server's writer hands the whole reply to the
    // kernel at once, whose send buffer (grown to megabytes over loopback) holds the tail the
    // client has no room for yet. `Link::slow`: the send buffer of the server's end small too, so
    // that the writer itself still holds the reply's tail while the client takes it.
    enum class Link { plain, small_window, slow };
    GoawayClient(std::uint16_t port, bool tls, Link link = Link::plain) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int receive_buffer = 16 * 1024;
        if (link != Link::plain) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{60, 0};  // only a guard against hanging forever
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ok_ && tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(ctx_);
            static const unsigned char h2[] = {2, 'h', '2'};
            SSL_set_alpn_protos(ssl_, h2, sizeof h2);
            SSL_set_fd(ssl_, fd_);
            const unsigned char* proto = nullptr;
            unsigned length = 0;
            ok_ = SSL_connect(ssl_) == 1;
            SSL_get0_alpn_selected(ssl_, &proto, &length);
            ok_ = ok_ && length == 2 && std::memcmp(proto, "h2", 2) == 0;
        }
        if (ok_ && link == Link::slow) {
            int server_end = -1;
            ok_ = test::eventually([&] { return (server_end = test::descriptor_connected_to(local_port())) >= 0; });
            const int send_buffer = 4096;
            ok_ = ok_ && ::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) == 0;
        }
    }
    ~GoawayClient() {
        if (ng_) nghttp2_session_del(ng_);
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    GoawayClient(const GoawayClient&) = delete;
    GoawayClient& operator=(const GoawayClient&) = delete;

    Got fetch(const std::string& path, Pace pace = {}) {
        if (!ok_) return {.how = "no connection"};
        pace_ = pace;
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_send_callback(
            cbs, [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* ud) -> ssize_t {
                return static_cast<GoawayClient*>(ud)->write_all(data, len) ? static_cast<ssize_t>(len)
                                                                            : ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE};
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
                if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                    static_cast<GoawayClient*>(ud)->got_.status.assign(reinterpret_cast<const char*>(value), valuelen);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data, std::size_t len, void* ud) {
                static_cast<GoawayClient*>(ud)->got_.body.append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cbs, [](nghttp2_session* ng, const nghttp2_frame* f, void* ud) {
                // credit for every DATA frame read, the stream's and the connection's
                if (f->hd.type == NGHTTP2_DATA && f->hd.length > 0) {
                    const auto credit = static_cast<std::int32_t>(f->hd.length);
                    nghttp2_submit_window_update(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, credit);
                    nghttp2_submit_window_update(ng, NGHTTP2_FLAG_NONE, 0, credit);
                    auto& self = *static_cast<GoawayClient*>(ud);
                    const std::size_t hold = self.pace_.hold_before_end;
                    if (hold > 0 && self.got_.body.size() + hold >= kLongReply && self.hold_ == Hold::Not)
                        self.hold_ = Hold::Due;
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cbs, [](nghttp2_session*, std::int32_t, std::uint32_t code, void* ud) {
                auto& got = static_cast<GoawayClient*>(ud)->got_;
                got.ended = code == NGHTTP2_NO_ERROR;
                if (!got.ended) got.how = std::string("stream reset : ") + nghttp2_http2_strerror(code);
                static_cast<GoawayClient*>(ud)->over_ = true;
                return 0;
            });
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_session_client_new2(&ng_, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);

        constexpr std::int32_t kWindow = 16 << 20;
        const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
        nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
        nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kWindow);
        const std::string scheme = ssl_ ? "https" : "http";
        auto nv = [](std::string_view n, std::string_view v) {
            return nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv nva[] = {nv(":method", "GET"), nv(":scheme", scheme), nv(":authority", "127.0.0.1"),
                                  nv(":path", path)};
        nghttp2_submit_request(ng_, nullptr, nva, std::size(nva), nullptr, nullptr);
        // The request out first: nghttp2 would put a GOAWAY submitted with it ahead of it.
        if (nghttp2_session_send(ng_) != 0) return {.how = "send failed"};
        // No stream of the server's is taken (nor offered: no push), so the last one is 0.
        nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        char buf[4096];
        for (;;) {
            if (nghttp2_session_send(ng_) != 0) {
                got_.how = "send failed";
                break;
            }
            if (over_) break;
            if (hold_ == Hold::Due) {
                hold_ = Hold::Done;
                if (!pace_.hold) {
                    got_.how = "held";
                    break;
                }
                std::this_thread::sleep_for(*pace_.hold);
            }
            std::this_thread::sleep_for(pace_.pause);
            const ssize_t n = read_some(buf, sizeof buf);
            if (n <= 0) {
                got_.how = n == 0 ? "connection closed" : std::string("read failed : ") + std::strerror(errno);
                break;
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf);
            if (nghttp2_session_mem_recv(ng_, bytes, static_cast<std::size_t>(n)) != n) {
                got_.how = "bad frames";
                break;
            }
        }
        return got_;
    }

    // Reads and drops until the server's end of stream; false when the connection fails instead.
    bool read_to_end() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read_some(buf, sizeof buf);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

    // A PING outside the session (which is over): the client still talks.
    void ping() {
        static const char frame[] = "\0\0\x08\x06\0\0\0\0\0pingpong";
        (void)write_all(frame, sizeof frame - 1);
    }

    std::uint16_t local_port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    }

private:
    // >0 bytes, 0 at the end of the stream (a TLS close_notify, or a FIN), <0 on a failure.
    ssize_t read_some(char* buf, std::size_t n) {
        if (!ssl_) return ::recv(fd_, buf, n, 0);
        const int r = SSL_read(ssl_, buf, static_cast<int>(n));
        if (r > 0) return r;
        return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    bool write_all(const void* data, std::size_t n) {
        // SSL_write's write(2) raises SIGPIPE once the server has closed: held on this thread
        // meanwhile, then taken back.
        sigset_t pipe, before;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before);
        const char* p = static_cast<const char*>(data);
        bool ok = true;
        while (ok && n > 0) {
            const ssize_t w = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
            ok = w > 0;
            if (ok) {
                p += w;
                n -= static_cast<std::size_t>(w);
            }
        }
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return ok;
    }

    int fd_ = -1;
    bool ok_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    nghttp2_session* ng_ = nullptr;
    Got got_;
    bool over_ = false;
    Pace pace_;
    enum class Hold { Not, Due, Done } hold_ = Hold::Not;
};

struct Transport {
    const char* name;
    bool tls;
};
constexpr Transport kTransports[] = {{"h2c", false}, {"tls", true}};

std::optional<net::TlsConfig> tls_of(const Transport& t) {
    return t.tls ? std::optional(tls_config()) : std::nullopt;
}

// A row of a table: how a client connects and takes the reply.
struct Reader {
    const char* name;
    Pace pace;
    GoawayClient::Link link = GoawayClient::Link::plain;
};

// A client's GOAWAY(NO_ERROR) ends none of its own streams: the reply goes out whole however
// long the client's credit keeps coming after the last byte was sent, and a client that never
// closes has its connection closed by the server all the same once it goes quiet.
TEST(NetH2ServerGoaway, TheClientGetsTheWholeReply) {
    for (const Transport& t : kTransports) {
        for (const char* path : {"/long", "/long/made"}) {
            SCOPED_TRACE(fmt::format("{} {}", t.name, path));
            TestServer srv(long_reply_app(), TestServer::small_settings(), tls_of(t));
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(run);
                GoawayClient client(srv.port(), t.tls);
                const auto got = client.fetch(path);
                EXPECT_TRUE(got.ended) << got.how;
                EXPECT_EQ(got.status, "200");
                EXPECT_EQ(got.body.size(), kLongReply);
                EXPECT_TRUE(got.body == long_reply());
                if (run > 0) continue;
                EXPECT_TRUE(client.read_to_end());
                const auto port = client.local_port();
                EXPECT_TRUE(test::eventually([&] { return test::descriptor_connected_to(port) < 0; }));
            }
        }
    }
}

// A client that reads slowly gets it whole too: though the rest of the reply takes it longer
// than the disconnection allowance, each credit it sends shows it is still reading; and though
// it pauses near the end, the tail goes out as any reply's, as long as the client takes it
// within the send limit: whether the server's kernel holds the tail, the session over, for longer
// than the disconnection allowance, or, over a slow link, the server's writer still holds it for
// longer than the linger after a GOAWAY (5 s).
TEST(NetH2ServerGoaway, ASlowReaderGetsTheWholeReply) {
    const Reader readers[] = {
        // some 190 reads of 4 KiB: the allowance (1 s) over twice
        {"steady", {.pause = std::chrono::milliseconds(12)}},
        {"pausing at the tail it was sent", pausing_at_the_tail(std::chrono::seconds(3)),
         GoawayClient::Link::small_window},
        {"pausing at the tail over a slow link", pausing_at_the_tail(std::chrono::seconds(7)),
         GoawayClient::Link::slow},
    };
    for (const Transport& t : kTransports) {
        for (const Reader& r : readers) {
            SCOPED_TRACE(fmt::format("{} {}", t.name, r.name));
            TestServer srv(long_reply_app(), TestServer::small_settings(), tls_of(t));
            GoawayClient client(srv.port(), t.tls, r.link);
            const auto got = client.fetch("/long", r.pace);
            EXPECT_TRUE(got.ended) << got.how;
            EXPECT_TRUE(got.body == long_reply()) << got.body.size() << " bytes";
        }
    }
}

// Nor does a client hold the connection forever: not one that never stops sending after the
// reply, whose linger has a bound; nor one that takes no more of the tail, whether the server's
// writer or its kernel holds it, which the send limit cuts as it cuts any reply's (and says so),
// though it talks on.
TEST(NetH2ServerGoaway, AClientThatHoldsOnIsClosedAllTheSame) {
    const Reader clients[] = {
        {"talking on", {}},
        {"taking no more of the tail it was sent", kTakingNoMoreOfTheTail, GoawayClient::Link::small_window},
        {"taking no more of the tail", kTakingNoMoreOfTheTail, GoawayClient::Link::slow},
    };
    auto settings = TestServer::small_settings();
    settings.io_timeout = std::chrono::seconds(2);
    for (const Transport& t : kTransports) {
        for (const Reader& c : clients) {
            SCOPED_TRACE(fmt::format("{} {}", t.name, c.name));
            const test::ts::LogCapture log;
            TestServer srv(long_reply_app(), settings, tls_of(t));
            GoawayClient client(srv.port(), t.tls, c.link);
            const auto got = client.fetch("/long", c.pace);
            const bool talks_on = !c.pace.hold_before_end;
            if (talks_on) {
                EXPECT_TRUE(got.ended) << got.how;
            } else {
                EXPECT_EQ(got.how, "held");
            }
            const auto port = client.local_port();
            EXPECT_TRUE(test::eventually([&] {
                client.ping();
                return test::descriptor_connected_to(port) < 0;
            }));
            if (!talks_on) {
                EXPECT_TRUE(test::eventually([&] { return log.text().find(" was cut off : ") != std::string::npos; }));
            }
        }
    }
}

// A stop ends a connection's wait for its client: a graceful one lets the wait run out from the
// client's last bytes, however long the client would keep it going by talking on; a forced one
// closes it at once, however long the wait would still last, for the client's close or for the
// client to take the tail the server still holds.
TEST(NetH2ServerGoaway, AStopEndsTheWaitForTheClient) {
    struct Stop {
        const char* name;
        bool graceful;
        GoawayClient::Link tail_held;  // plain: the client takes the reply whole; else no more of its tail
    };
    using Link = GoawayClient::Link;
    const Stop stops[] = {{"graceful", true, Link::plain},
                          {"forced", false, Link::plain},
                          {"forced, the tail sent", false, Link::small_window},
                          {"forced, the tail held", false, Link::slow}};
    for (const Transport& t : kTransports) {
        for (const Stop& stop : stops) {
            SCOPED_TRACE(fmt::format("{} {}", t.name, stop.name));
            auto settings = TestServer::small_settings();
            settings.shutdown_timeout = std::chrono::minutes(10);
            settings.io_timeout = std::chrono::minutes(10);
            if (!stop.graceful) settings.disconnect_timeout = std::chrono::minutes(10);
            TestServer srv(long_reply_app(), settings, tls_of(t));
            GoawayClient client(srv.port(), t.tls, stop.tail_held);
            if (stop.tail_held != Link::plain) {
                EXPECT_EQ(client.fetch("/long", kTakingNoMoreOfTheTail).how, "held");
            } else {
                const auto got = client.fetch("/long");
                EXPECT_TRUE(got.ended) << got.how;
                EXPECT_TRUE(client.read_to_end());  // the server is closing
            }
            client.ping();
            srv.server().stop(stop.graceful);
            EXPECT_TRUE(test::eventually([&] {
                client.ping();
                return srv.server().stopped();
            }));
            // closed by the stop itself, not left to the server's end
            const auto port = client.local_port();
            EXPECT_TRUE(test::eventually([&] { return test::descriptor_connected_to(port) < 0; }));
        }
    }
}

}  // namespace h2_server_test
