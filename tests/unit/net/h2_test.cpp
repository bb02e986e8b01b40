// HTTP/2 connection serving, driven by libcurl, the curl CLI and a bare nghttp2 client against a
// small accept-and-serve harness (h2c with prior knowledge, or TLS with ALPN).
#include "net/h2.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace h2_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using zeri::net::Request;
using zeri::net::Response;
using zeri::net::Task;

// Byte i is (i * 31 + seed) % 251, so pattern(3) is 0, 31, 62 and byte 9 is 279 % 251 = 28. The
// cycle is 251 bytes long, which divides no power of two, so a lost, repeated or swapped 16 KiB
// block changes the bytes. The handler and the test can both build the same body from n and seed.
std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
    return s;
}

// Returns the first match, without percent-decoding. A missing key and a key with an empty value
// both give "", and the callers treat the two alike.
std::string query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        // The character after the key must be '=', so key "n" does not match "name=1". The size
        // test comes first because it keeps part[key.size()] in range.
        if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=')
            return std::string(part.substr(key.size() + 1));
        // On the last part amp is npos, and amp + 1 would wrap to 0: nothing would be removed and
        // the loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// An absent or empty value gives the fallback. Text that is not a number makes std::stoull throw,
// and handle() would then leave `running` raised, so tests pass digits only.
std::uint64_t query_number(std::string_view query, std::string_view key, std::uint64_t fallback = 0) {
    auto v = query_value(query, key);
    return v.empty() ? fallback : std::stoull(v);
}

// A self-signed certificate made once by the openssl CLI, for the TLS variant of the harness.
const zeri::test::TempDir& tls_files() {
    // Both statics live until the process ends: the directory must outlast every Harness that
    // loads its certificate, and the openssl command runs on the first call only.
    static zeri::test::TempDir dir;
    static const bool made = [] {
        const std::string cmd = fmt::format(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
            "-keyout '{0}/key.pem' -out '{0}/cert.pem' >/dev/null 2>&1",
            dir.path().string());
        return std::system(cmd.c_str()) == 0;
    }();
    // Checked on every call, not just where the files are made, so each test that needs the
    // certificate reports the failure and not only the first one.
    EXPECT_TRUE(made);
    return dir;
}

// Offers only "h2" by ALPN, like the server does for HTTP/2 clients.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
    // ALPN lists are length-prefixed: the 2 counts the bytes of "h2". The array is static because
    // `out` may point into it after this function has returned.
    static const unsigned char h2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    // The status has to be tested, since SSL_select_next_proto sets `chosen` even when the lists
    // have nothing in common. A client that does not offer "h2" gets a fatal alert, and serve()
    // sees a failed handshake.
    if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Adapts a plain socket or a TLS stream to the pair of calls serve_h2 works with. Both lambdas
// share ownership of the stream. Their captures live in the lambda objects and not in the
// coroutine frames, so the H2Io must outlive a read or write in progress.
template <class Stream>
zeri::net::H2Io wrap(std::shared_ptr<Stream> s) {
    return {
        .read_some = [s](std::span<char> buf) -> Task<std::size_t> {
            boost::system::error_code ec;
            std::size_t n = co_await s->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
            // A peer that closes is reported as 0 bytes, the end of input, also when a TLS peer
            // goes without close_notify. Other errors, such as a reset, are thrown.
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
            if (ec) throw boost::system::system_error(ec);
            co_return n;
        },
        .write_all = [s](std::span<const char> buf) -> Task<void> {
            // async_write goes on until the whole buffer is out, so there is no short count to
            // handle; a failure arrives as an exception. The caller keeps the bytes alive until
            // this completes.
            co_await asio::async_write(*s, asio::buffer(buf.data(), buf.size()), asio::use_awaitable);
        },
    };
}

enum class Transport { Plain, Tls };

// Accepts on 127.0.0.1 (h2c with prior knowledge, or TLS with ALPN "h2") and hands every
// connection to serve_h2 on one worker thread.
class Harness {
public:
    // The order matters: the port, the file and the TLS setup are complete before the worker
    // thread starts, so the thread can read them without a lock.
    explicit Harness(Transport transport = Transport::Plain, std::size_t max_body = zeri::net::kH2MaxBody)
        : transport_(transport), max_body_(max_body) {
        if (transport_ == Transport::Tls) {
            const auto& dir = tls_files().path();
            tls_.use_certificate_chain_file((dir / "cert.pem").string());
            tls_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
            SSL_CTX_set_alpn_select_cb(tls_.native_handle(), select_h2, nullptr);
        }
        acceptor_.open(tcp::v4());
        // Port 0 lets the kernel choose a free port, so harnesses do not collide; the number is
        // known only after the bind and is read back below.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        file_path = files_.path() / "reply.bin";
        // 3 MiB + 17 bytes, so the file does not end on a block boundary. Seed 7 makes it differ
        // from a /big reply of the same length.
        file_content = pattern(3 * 1024 * 1024 + 17, 7);
        files_.write("reply.bin", file_content);
        // Spawned before the thread starts: with no work pending, ioc_.run() would return at once
        // and nothing would be accepted.
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // Stops and joins before any member goes away, since the worker uses them all and destroying a
    // joinable std::thread ends the process. Coroutines still suspended are not resumed; their
    // frames are destroyed along with ioc_.
    ~Harness() {
        ioc_.stop();
        thread_.join();
    }

    std::string url(std::string_view target) const {
        return fmt::format("{}://127.0.0.1:{}{}", transport_ == Transport::Tls ? "https" : "http", port, target);
    }

    // Waits (bounded) until every session has returned from serve_h2 and no handler is running.
    bool quiet() const {
        // 500 rounds of 10 ms, so about 5 s at most. Handlers are checked apart from sessions
        // because one may still be sleeping after its client has left. A connection counts from
        // the moment accept_loop() has taken it.
        for (int i = 0; i < 500; ++i) {
            if (ended == accepted && running == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::uint16_t port = 0;
    std::filesystem::path file_path;  // served by /file
    std::string file_content;
    // Written on the worker thread and read by the test's thread, hence atomic. They are never
    // reset: a test that checks exact numbers needs a Harness of its own.
    std::atomic<int> accepted{0}, ended{0}, running{0}, max_running{0}, arrived{0}, finished_late{0};

private:
    Task<void> accept_loop() {
        for (;;) {
            tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
            sock.set_option(tcp::no_delay(true));  // as the server does: small frames go out at once
            // Counted before the session is spawned, so `ended` can not overtake `accepted` and
            // quiet() does not miss a session that has yet to start.
            ++accepted;
            asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
        }
    }

    // Takes the socket by value: the coroutine is detached and outlives the loop iteration that
    // made it. The socket then moves into a shared stream, which the H2Io keeps alive.
    Task<void> serve(tcp::socket sock) {
        zeri::net::ConnInfo info;
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        info.remote_addr = ep.address().to_string();
        info.remote_port = ep.port();
        std::string preread;
        zeri::net::H2Io io;
        if (transport_ == Transport::Tls) {
            auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls_);
            // A failed handshake lands in `ec` instead of being thrown, so the session is skipped
            // below but still counted as ended.
            co_await s->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
            io = wrap(s);
        } else {
            // Like the server framework: sniff the first bytes, pass them on as preread.
            auto s = std::make_shared<tcp::socket>(std::move(sock));
            // Room for the 24-byte client preface and some of what follows. One read may bring
            // less, even a part of the preface; what does not fit stays in the socket for
            // read_some.
            preread.resize(64);
            std::size_t n =
                co_await s->async_read_some(asio::buffer(preread), asio::redirect_error(asio::use_awaitable, ec));
            // Cut to what arrived, or the zero bytes left over from resize(64) would be taken for
            // input. A client that closes without sending anything sets `ec`, and serve_h2 is not
            // called.
            preread.resize(ec ? 0 : n);
            io = wrap(s);
        }
        if (!ec)
            co_await zeri::net::serve_h2(
                std::move(io), std::move(preread), info, [this](Request& req) { return handle(req); }, max_body_);
        // Reached only when serve_h2 returns. An exception from it would skip this line and be
        // dropped by the detached spawn, so quiet() would then time out: a test that checks
        // quiet() also checks that the sessions did not throw.
        ++ended;
    }

    // Suspends this coroutine only. The one worker thread goes on serving other streams meanwhile,
    // which /gate and /hold depend on.
    Task<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(ioc_, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // Keeps `running` raised for as long as answer() is in progress, suspended or not. answer()
    // must not throw, as the decrement would be skipped.
    Task<Response> handle(Request& req) {
        ++running;
        Response r = co_await answer(req);
        --running;
        co_return r;
    }

    // Picks the reply by path. /echo returns the request's parts as headers so that the client
    // side can compare them; the other paths each make one kind of reply: long, file-backed,
    // delayed, bodiless or 404.
    Task<Response> answer(Request& req) {
        Response r;
        if (req.path == "/echo") {
            std::string cookies;
            // The number of fields is sent back with the value, since the value alone would not
            // show whether the crumbs arrived joined in one field or as several.
            int cookie_fields = 0;
            for (const auto& [name, value] : req.headers.items) {
                if (name == "cookie") {
                    cookies = value;
                    ++cookie_fields;
                }
            }
            r.headers.add("X-Method", req.method_name);
            r.headers.add("X-Method-Known", req.method == zeri::net::Method::OTHER ? "no" : "yes");
            r.headers.add("X-Target", req.target);
            r.headers.add("X-Path", req.path);
            r.headers.add("X-Query", req.query);
            r.headers.add("X-Version", std::to_string(req.http_version));
            r.headers.add("X-Host", std::string(req.headers.get("host").value_or("-")));
            r.headers.add("X-Remote", req.remote_addr);
            // The client's port differs from run to run, so only its presence is reported.
            r.headers.add("X-Remote-Port-Set", req.remote_port != 0 ? "yes" : "no");
            r.headers.add("X-Cookie", fmt::format("{}|{}", cookie_fields, cookies));
            // connection-specific headers a handler may set out of HTTP/1.1 habit
            r.headers.add("Connection", "keep-alive");
            r.headers.add("Keep-Alive", "timeout=5");
            r.headers.add("Transfer-Encoding", "chunked");
            // Deliberately wrong: the test expects the body's real size on the wire, which shows
            // that a handler's own value does not get through.
            r.headers.add("Content-Length", "999999");
            r.body = req.body;
        } else if (req.path == "/big") {
            r.body = pattern(query_number(req.query, "n"));
        } else if (req.path == "/file") {
            // Any non-empty `missing` selects a path that does not exist, for the case where the
            // file can not be opened after the handler has already answered 200.
            r.file_path = query_value(req.query, "missing").empty() ? file_path.string() : "/nonexistent/h2_test";
            r.file_offset = query_number(req.query, "off");
            // file_length stays unset without `len`, and the reply then runs to the end of the
            // file. With off=100&len=70000 it covers bytes 100 to 70099.
            if (auto len = query_value(req.query, "len"); !len.empty()) r.file_length = std::stoull(len);
            r.headers.add("Content-Type", "application/octet-stream");
        } else if (req.path == "/gate") {
            // Holds every request until all `n` have arrived: only concurrent dispatch gets through.
            const int n = static_cast<int>(query_number(req.query, "n"));
            // `arrived` is not reset between rounds, so a Harness is good for one round of /gate;
            // in a second one every request would pass at once.
            ++arrived;
            max_running = std::max(max_running.load(), running.load());  // all on one thread
            // At most 1000 waits of 5 ms, about 5 s. If streams were served one after another, the
            // first would use up this time alone and max_running would stay at 1, so the test
            // fails instead of hanging.
            for (int i = 0; i < 1000 && arrived < n; ++i) co_await sleep(std::chrono::milliseconds(5));
            r.body = query_value(req.query, "id");
        } else if (req.path == "/hold") {
            co_await sleep(std::chrono::milliseconds(query_number(req.query, "ms")));
            // Counted after the sleep and whether or not the client is still there, so it shows
            // that the handler ran to its end.
            ++finished_late;
            r.body = pattern(100000);
        } else if (req.path == "/no-content") {
            r.status = 204;
        } else {
            r.status = 404;
            r.body = "not found";
        }
        co_return r;
    }

    Transport transport_;
    std::size_t max_body_;
    zeri::test::TempDir files_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    // Members are destroyed in reverse order: thread_ and acceptor_ go before ioc_, and ioc_, with
    // the suspended sessions it still owns, goes before the tls_ context their streams were made
    // from.
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
};

// setup() gives libcurl this object's address, so it must stay in place until the transfer is
// over. A status of 0 means that no response came.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0;
    std::string body;
    std::vector<std::string> headers;  // "name: value" lines as received

    std::string header(std::string_view name) const {
        for (const auto& h : headers)
            if (h.size() > name.size() + 1 && h.compare(0, name.size(), name) == 0 && h[name.size()] == ':')
                return h.substr(name.size() + 2);
        return "<none>";
    }
    bool has_header(std::string_view name) const { return header(name) != "<none>"; }
};

// Returning fewer bytes than were given would make libcurl abort the transfer with
// CURLE_WRITE_ERROR.
std::size_t collect_body(char* p, std::size_t size, std::size_t n, void* ud) {
    static_cast<Reply*>(ud)->body.append(p, size * n);
    return size * n;
}

// libcurl calls this once per header line, line end included. The status line and the blank line
// that closes the block are left out, yet the full size is returned so that the transfer goes on.
std::size_t collect_header(char* p, std::size_t size, std::size_t n, void* ud) {
    std::string line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && !line.starts_with("HTTP/")) static_cast<Reply*>(ud)->headers.push_back(line);
    return size * n;
}

struct Call {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    long timeout_ms = 60000;  // generous: a sanitized build on a loaded machine is slow
};

Call call(std::string method, std::string body = {}, std::vector<std::string> headers = {}) {
    Call c;
    c.method = std::move(method);
    c.body = std::move(body);
    c.headers = std::move(headers);
    return c;
}

// Prepares an easy handle for `reply`; the caller owns the returned header list.
curl_slist* setup(CURL* h, const std::string& url, const Call& call, Reply& reply) {
    // libcurl copies the strings set here but not the request body, the header list or the Reply;
    // those three must live until the transfer is done.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    const bool tls = url.starts_with("https:");
    // Over TLS, HTTP/2 is negotiated by ALPN and curl may fall back to HTTP/1.1, which is why the
    // tests check the version. On plain TCP it starts with the preface straight away, without an
    // Upgrade.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // self-signed
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    // Time-outs must not use signals here, because the harness runs a second thread in this
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // NOBODY also tells curl to expect no body. HEAD set as a custom method would leave it waiting
    // for the bytes that content-length announces.
    if (call.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET" || !call.body.empty()) {
        // CUSTOMREQUEST changes just the method's name; POSTFIELDS is what makes curl send a body,
        // here for any method. With an empty body this sends a content length of 0.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
        // The size is given explicitly because a body may hold zero bytes: "with\0nul" is 8 bytes
        // long, but strlen would stop at 4.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_slist* list = nullptr;
    // An entry with nothing after its colon, such as "Content-Length:", removes a header curl
    // would otherwise send. Without entries the list stays null and curl's own headers are used.
    for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    return list;
}

// Call it after the transfer and before the handle is cleaned up, as the values are kept in the
// handle.
void finish(CURL* h, Reply& reply) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.version);
}

// Makes a new easy handle for each call, so each fetch opens its own connection. Tests about
// connection reuse keep a handle or use a multi handle instead.
Reply fetch(const std::string& url, const Call& call = {}) {
    Reply reply;
    CURL* h = curl_easy_init();
    curl_slist* list = setup(h, url, call, reply);
    reply.code = curl_easy_perform(h);
    finish(h, reply);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return reply;
}

TEST(H2Serve, RequestPartsReachTheHandlerAndComeBack) {
    for (Transport transport : {Transport::Plain, Transport::Tls}) {
        SCOPED_TRACE(transport == Transport::Tls ? "tls" : "plain");
        Harness srv(transport);
        struct Case {
            Call call;
            std::string target, method, path, query, known;
        };
        // The target comes through unchanged while path and query split at the first '?': "/echo?"
        // keeps its mark and has an empty query, and "x=%2F?y" stays undecoded with its second
        // '?'. PROPFIND is not a known method, but its name still reaches the handler.
        const Case cases[] = {
            {{}, "/echo?a=1&b=2", "GET", "/echo", "a=1&b=2", "yes"},
            {call("POST", "hello world"), "/echo", "POST", "/echo", "", "yes"},
            {call("PUT", std::string("with\0nul", 8)), "/echo?", "PUT", "/echo", "", "yes"},
            {call("PROPFIND"), "/echo?x=%2F?y", "PROPFIND", "/echo", "x=%2F?y", "no"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target);
            Reply r = fetch(srv.url(c.target), c.call);
            ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
            EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("x-method"), c.method);
            EXPECT_EQ(r.header("x-method-known"), c.known);
            EXPECT_EQ(r.header("x-target"), c.target);
            EXPECT_EQ(r.header("x-path"), c.path);
            EXPECT_EQ(r.header("x-query"), c.query);
            EXPECT_EQ(r.header("x-version"), "20");
            EXPECT_EQ(r.header("x-host"), fmt::format("127.0.0.1:{}", srv.port));  // from :authority
            EXPECT_EQ(r.header("x-remote"), "127.0.0.1");
            EXPECT_EQ(r.header("x-remote-port-set"), "yes");
            EXPECT_EQ(r.body, c.call.body);
            // ours, not the handler's bogus one; connection-specific headers never reach the wire
            EXPECT_EQ(r.header("content-length"), std::to_string(c.call.body.size()));
            for (const char* h : {"connection", "keep-alive", "transfer-encoding"}) EXPECT_FALSE(r.has_header(h)) << h;
        }
    }
}

TEST(H2Serve, HostHeaderAndCookieCrumbs) {
    Harness srv;
    // A client may split cookies into several fields; handlers see the one HTTP/1.1 header.
    Reply r = fetch(srv.url("/echo"), call("GET", {}, {"Host: example.test", "Cookie: a=1", "Cookie: b=2; c=3"}));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    // "1|" is the number of cookie fields the handler saw; the crumbs are joined in order with ";
    // ".
    EXPECT_EQ(r.header("x-cookie"), "1|a=1; b=2; c=3");
    EXPECT_EQ(r.header("x-host"), "example.test");
}

TEST(H2Serve, LargeBodiesBothWaysPassFlowControl) {
    for (Transport transport : {Transport::Plain, Transport::Tls}) {
        SCOPED_TRACE(transport == Transport::Tls ? "tls" : "plain");
        Harness srv(transport);
        std::string upload(3 * 1024 * 1024 + 3, '\0');  // three times our stream window
        std::mt19937 rng(42);
        // The fixed seed gives the same bytes in every run, so a failure can be repeated.
        for (auto& c : upload) c = static_cast<char>(rng());
        Reply up = fetch(srv.url("/echo"), call("POST", upload));
        ASSERT_EQ(up.code, CURLE_OK) << curl_easy_strerror(up.code);
        EXPECT_EQ(up.status, 200);
        // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of
        // binary data.
        EXPECT_TRUE(up.body == upload) << "echo of " << up.body.size() << " bytes differs";

        const std::size_t n = 5 * 1024 * 1024 + 5;
        Reply down = fetch(srv.url(fmt::format("/big?n={}", n)));
        ASSERT_EQ(down.code, CURLE_OK) << curl_easy_strerror(down.code);
        EXPECT_EQ(down.header("content-length"), std::to_string(n));
        EXPECT_TRUE(down.body == pattern(n)) << "download of " << down.body.size() << " bytes differs";
    }
}

// A bare nghttp2 client on a blocking socket that keeps the default 64 KiB windows, so the
// server must stop at every window and wait for our WINDOW_UPDATEs.
class SmallWindowClient {
public:
    // An entry appears in the map at a stream's first callback. `closed` is set for a reset as
    // well as for a normal end, so a test has to check status and body too.
    struct Answer {
        std::string status;
        std::string body;
        bool closed = false;
    };

    explicit SmallWindowClient(std::uint16_t port) : sock_(ioc_) {
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
        sock_.set_option(tcp::no_delay(true));
        timeval tv{5, 0};  // only a guard against hanging forever
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        // nghttp2 produces the bytes and this writes them, blocking until all are out. The failure
        // code makes nghttp2_session_send return an error, which ends run().
        nghttp2_session_callbacks_set_send_callback(
            cbs, [](nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* ud) -> ssize_t {
                auto* self = static_cast<SmallWindowClient*>(ud);
                boost::system::error_code ec;
                asio::write(self->sock_, asio::buffer(data, len), ec);
                return ec ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : static_cast<ssize_t>(len);
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
                if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                    static_cast<SmallWindowClient*>(ud)->answers_[f->hd.stream_id].status.assign(
                        reinterpret_cast<const char*>(value), valuelen);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* ud) {
                static_cast<SmallWindowClient*>(ud)->answers_[id].body.append(reinterpret_cast<const char*>(data),
                                                                              len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
                static_cast<SmallWindowClient*>(ud)->answers_[id].closed = true;
                return 0;
            });
        // Counts the credit frames actually sent. nghttp2 submits them by itself as DATA is taken
        // in, since automatic window updates are left on.
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
            if (f->hd.type == NGHTTP2_WINDOW_UPDATE) ++static_cast<SmallWindowClient*>(ud)->window_updates;
            return 0;
        });
        // `this` becomes the user data of every callback, so the client must not move. The session
        // keeps its own copy of the callbacks, which can therefore be deleted right after.
        nghttp2_session_client_new(&ng_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        // SETTINGS has to be the first frame after the client preface, so it is queued before any
        // request. With no entries, the initial windows keep their default of 65535 bytes.
        nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~SmallWindowClient() { nghttp2_session_del(ng_); }

    // Only queues the request; run() sends it. Returns the stream id, odd for a client (1, then
    // 3), or a negative nghttp2 error. Names and values are copied with NV_FLAG_NONE, so `path`
    // may be a temporary.
    std::int32_t get(const std::string& path) {
        static const std::string method = ":method", get = "GET", scheme = ":scheme", http = "http",
                                 authority = ":authority", host = "127.0.0.1", path_name = ":path";
        auto nv = [](const std::string& n, const std::string& v) {
            return nghttp2_nv{(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv nva[] = {nv(method, get), nv(scheme, http), nv(authority, host), nv(path_name, path)};
        return nghttp2_submit_request(ng_, nullptr, nva, std::size(nva), nullptr, nullptr);
    }

    // Sends and receives until every submitted stream is closed; false on a failure.
    bool run() {
        char buf[16384];
        for (;;) {
            // Sending before each read also puts out the WINDOW_UPDATEs that the last mem_recv
            // queued. Without them the server would sit on an empty window while this client
            // blocks in recv.
            if (nghttp2_session_send(ng_) != 0) return false;
            // all_of is true for an empty map, so the test for emptiness keeps the loop going
            // until a first answer has begun.
            if (std::all_of(answers_.begin(), answers_.end(), [](const auto& a) { return a.second.closed; }) &&
                !answers_.empty())
                return true;
            // The plain recv is what makes the 5 s receive time-out work: it returns -1 then. 0
            // means the server closed before the streams were done.
            ssize_t n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) return false;
            if (nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(buf), n) != n) return false;
        }
    }

    // operator[] adds an empty, unclosed entry for an unknown id, so ask only after run() has
    // returned.
    const Answer& answer(std::int32_t id) { return answers_[id]; }
    int window_updates = 0;

private:
    // Declared before sock_, which is constructed from it and must be destroyed first.
    asio::io_context ioc_;
    tcp::socket sock_;
    nghttp2_session* ng_ = nullptr;
    std::map<std::int32_t, Answer> answers_;
};

TEST(H2Serve, SmallClientWindowsHoldTheWriterBack) {
    Harness srv;
    SmallWindowClient client(srv.port);
    const std::size_t n = 1024 * 1024 + 11;
    auto big = client.get(fmt::format("/big?n={}", n));
    auto file = client.get("/file");
    ASSERT_TRUE(client.run());
    EXPECT_EQ(client.answer(big).status, "200");
    EXPECT_TRUE(client.answer(big).body == pattern(n)) << client.answer(big).body.size() << " bytes";
    EXPECT_EQ(client.answer(file).status, "200");
    EXPECT_TRUE(client.answer(file).body == srv.file_content) << client.answer(file).body.size() << " bytes";
    // both streams share one 64 KiB connection window: dozens of updates were needed
    EXPECT_GT(client.window_updates, 2 * 4 * 1024 * 1024 / 65535 / 2);
}

TEST(H2Serve, HeadAndBodilessStatusesSendHeadersOnly) {
    Harness srv;
    Reply big = fetch(srv.url("/big?n=12345"), call("HEAD"));
    ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
    EXPECT_EQ(big.status, 200);
    // A HEAD reply announces the length a GET would have, though no DATA follows.
    EXPECT_EQ(big.header("content-length"), "12345");
    EXPECT_TRUE(big.body.empty());

    Reply file = fetch(srv.url("/file?off=10&len=1000"), call("HEAD"));
    ASSERT_EQ(file.code, CURLE_OK) << curl_easy_strerror(file.code);
    EXPECT_EQ(file.header("content-length"), "1000");
    EXPECT_TRUE(file.body.empty());

    Reply none = fetch(srv.url("/no-content"));
    ASSERT_EQ(none.code, CURLE_OK) << curl_easy_strerror(none.code);
    EXPECT_EQ(none.status, 204);
    // A 204 must not carry a content-length, not even 0.
    EXPECT_FALSE(none.has_header("content-length"));
}

TEST(H2Serve, FileBackedReplies) {
    Harness srv;
    const std::string& f = srv.file_content;
    struct Case {
        std::string query;
        long status;
        std::string body;
    };
    // The file has 3145745 bytes. An offset equal to its size is an empty 200 and not an error,
    // and off=1000 with an oversized length leaves 3144745 bytes. A file that can not be opened
    // turns the handler's 200 into a 500 with an empty body.
    const Case cases[] = {
        {"", 200, f},
        {"off=100&len=70000", 200, f.substr(100, 70000)},
        {fmt::format("off={}", f.size() - 5), 200, f.substr(f.size() - 5)},
        {"off=1000&len=999999999", 200, f.substr(1000)},  // a length past the end is cut to the file
        {fmt::format("off={}", f.size()), 200, ""},
        {"missing=1", 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Reply r = fetch(srv.url("/file?" + c.query));
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes instead of " << c.body.size();
        if (c.status == 200) {
            EXPECT_EQ(r.header("content-type"), "application/octet-stream");
        }
    }
}

// TLS here: curl 7.88 cannot put a second request on an h2c prior-knowledge connection.
TEST(H2Serve, ManyStreamsOnOneConnectionAreServedConcurrently) {
    Harness srv(Transport::Tls);
    constexpr int kCount = 20;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Sized before the loop because setup() stores the address of replies[i]; growing the vector
    // would move the replies away from under libcurl.
    std::vector<Reply> replies(kCount);
    std::vector<CURL*> handles;
    std::vector<curl_slist*> lists;
    for (int i = 0; i < kCount; ++i) {
        CURL* h = curl_easy_init();
        lists.push_back(setup(h, srv.url(fmt::format("/gate?n={}&id=stream-{}", kCount, i)), {}, replies[i]));
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);  // wait for the one connection rather than open more
        curl_multi_add_handle(multi, h);
        handles.push_back(h);
    }
    int still = 0;
    do {
        curl_multi_perform(multi, &still);
        if (still) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    } while (still);
    int left = 0;
    // A multi handle gives each transfer's result only through these messages, so the easy handle
    // is matched back to its index.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        for (int i = 0; i < kCount; ++i)
            if (handles[i] == m->easy_handle) replies[i].code = m->data.result;
    }
    for (int i = 0; i < kCount; ++i) {
        // The order matters: the status is read while the handle exists, the handle leaves the
        // multi before it is cleaned up, and its header list is freed last.
        finish(handles[i], replies[i]);
        curl_multi_remove_handle(multi, handles[i]);
        curl_easy_cleanup(handles[i]);
        curl_slist_free_all(lists[i]);
    }
    curl_multi_cleanup(multi);

    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].code, CURLE_OK) << curl_easy_strerror(replies[i].code);
        EXPECT_EQ(replies[i].status, 200);
        EXPECT_EQ(replies[i].body, fmt::format("stream-{}", i));
    }
    EXPECT_EQ(srv.accepted, 1);
    // No request passes the gate before the twentieth has arrived, and at that moment all twenty
    // are still counted in `running`.
    EXPECT_EQ(srv.max_running, kCount);  // every handler was running at once
}

TEST(H2Serve, OversizedBodyIsRefusedAndTheConnectionGoesOn) {
    Harness srv(Transport::Tls, 1024 * 1024);  // TLS: the connection is reused, see above
    CURL* h = curl_easy_init();
    auto run = [&](const Call& call, std::string_view target) {
        Reply r;
        // A reset clears the options of the last call but keeps the open connection, which is what
        // lets `accepted` stay at 1 at the end.
        curl_easy_reset(h);
        curl_slist* list = setup(h, srv.url(target), call, r);
        r.code = curl_easy_perform(h);
        finish(h, r);
        curl_slist_free_all(list);
        return r;
    };
    // Exactly the limit, 1048576 bytes, is still accepted; the next request is one byte longer and
    // is refused.
    Reply ok = run(call("POST", pattern(1024 * 1024)), "/echo");
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.body.size(), 1024u * 1024u);

    // The 413 goes out, then RST_STREAM(NO_ERROR) stops the upload; curl 7.88 reports that reset
    // as a stream error, newer clients show the 413.
    auto refused = [](const Reply& r) { return r.status == 413 || r.code == CURLE_HTTP2_STREAM; };
    Reply declared = run(call("POST", pattern(1024 * 1024 + 1)), "/echo");  // by content-length
    EXPECT_TRUE(refused(declared)) << curl_easy_strerror(declared.code) << " " << declared.status;
    EXPECT_TRUE(declared.body.empty());

    // Dropping the Content-Length header leaves the server without a declared size, so it can find
    // out only by counting the DATA it receives.
    Reply counted = run(call("POST", pattern(3 * 1024 * 1024), {"Content-Length:"}), "/echo");  // as it arrives
    EXPECT_TRUE(refused(counted)) << curl_easy_strerror(counted.code) << " " << counted.status;
    EXPECT_TRUE(counted.body.empty());

    Reply after = run({}, "/echo?after=1");
    ASSERT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
    EXPECT_EQ(after.header("x-query"), "after=1");
    curl_easy_cleanup(h);
    EXPECT_EQ(srv.accepted, 1);
}

// Writes raw bytes, then reads until the server closes; false when it never does.
bool server_closes_after(std::uint16_t port, std::string_view bytes) {
    // What the server sends before closing, such as its SETTINGS, is read and dropped.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};  // only a guard against hanging forever
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(bytes));
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n == 0) return true;
        // A reset counts as closing too: the kernel sends one when a socket is closed with input
        // still unread. The receive time-out gives another errno, hence false.
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST(H2Serve, BadPeersEndTheirSessionOnly) {
    Harness srv;
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The length is passed because the string starts with a zero byte. A frame header has 9 bytes:
    // 3 of length, 1 of type (4 is SETTINGS), 1 of flags and 4 of stream id.
    const std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // A SETTINGS payload must be a multiple of 6 bytes, and the one here has 5 (9 + 5 = 14 in
    // all). DATA belongs to a stream, so on stream 0 it is an error of the whole connection.
    const Case cases[] = {
        {"HTTP/1.1 instead of the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"binary garbage", std::string(200, '\xff')},
        {"SETTINGS of a wrong size",
         preface + empty_settings + std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00junk!", 14)},
        {"DATA on stream 0", preface + empty_settings + std::string("\x00\x00\x02\x00\x00\x00\x00\x00\x00hi", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(server_closes_after(srv.port, c.bytes));
    }
    EXPECT_TRUE(srv.quiet());
    Reply r = fetch(srv.url("/echo?still=alive"));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.header("x-query"), "still=alive");
}

// Taking 0 bytes of a chunk makes libcurl stop the transfer with CURLE_WRITE_ERROR.
std::size_t abort_body(char*, std::size_t, std::size_t, void*) {
    return 0;
}

TEST(H2Serve, ClientLeavingMidRequestEndsTheSessionCleanly) {
    Harness srv;
    Reply patient = fetch(srv.url("/hold?ms=30"));  // a reply finished while the writer sat idle
    ASSERT_EQ(patient.code, CURLE_OK) << curl_easy_strerror(patient.code);
    EXPECT_EQ(patient.body, pattern(100000));

    // Gives up while the handler still works: its late reply must be dropped quietly.
    Call impatient;
    impatient.timeout_ms = 50;
    Reply timed_out = fetch(srv.url("/hold?ms=300"), impatient);
    EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);

    // Walks away during a big download.
    CURL* h = curl_easy_init();
    Reply ignored;
    curl_slist* list = setup(h, srv.url("/big?n=20000000"), {}, ignored);
    // Set after setup(), whose collect_body it replaces.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, abort_body);
    EXPECT_EQ(curl_easy_perform(h), CURLE_WRITE_ERROR);
    curl_easy_cleanup(h);
    curl_slist_free_all(list);

    // Must come before the count below: it waits for the 300 ms handler that the client gave up on
    // after 50 ms. The 2 is that one plus the patient request.
    EXPECT_TRUE(srv.quiet());
    EXPECT_EQ(srv.finished_late, 2);
    Reply r = fetch(srv.url("/echo?after=1"));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.header("x-query"), "after=1");
}

TEST(H2Serve, CurlCommandLineWithPriorKnowledge) {
    Harness srv;
    // Doubled braces reach curl as single ones. The -w text follows the body, giving "hello from
    // cli 2 200", and 2>&1 puts any error message of the shell into the compared output.
    const std::string cmd = fmt::format(
        "curl -s --http2-prior-knowledge -d 'hello from cli' -w ' %{{http_version}} %{{http_code}}' '{}' 2>&1",
        srv.url("/echo?cli=1"));
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, "hello from cli 2 200");
}

TEST(H2Serve, PrefaceSniffing) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    struct Case {
        std::string bytes;
        bool h2;
    };
    // A beginning of the preface is enough, since the rest may still be on its way, but no bytes
    // at all are not. "POST" shares the P and fails at its second byte; "PRI * HTTP/1.1" fails at
    // the version digit.
    const Case cases[] = {
        {"", false},
        {"P", true},
        {"PRI * HTTP/2", true},
        {preface, true},
        {preface + "\x00\x00\x00\x04", true},
        {"PRI * HTTP/1.1\r\n", false},
        {"POST / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\n", false},
        {std::string("\x16\x03\x01", 3), false},  // a TLS record
    };
    for (const auto& c : cases) EXPECT_EQ(zeri::net::looks_like_h2_preface(c.bytes), c.h2) << c.bytes;
}

}  // namespace h2_test
