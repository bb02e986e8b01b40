// Clients that go away in the middle of a file reply, over HTTP/1.1, h2c and TLS: a recorded
// segment of the video-on-demand server, an MP4 download of the REST server and a log download of
// the console. The server must go on answering every listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "support/console_session.h"
#include "support/curl.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace aborted_reply_test {

namespace fs = std::filesystem;
using zeri::test::CurlRequest;
using zeri::test::HttpVersion;

// Large enough that no socket buffer on the way holds the whole reply.
constexpr std::size_t kFileSize = 16u << 20;
constexpr const char* kRecorded = "20240115_103000_000/20240115_1030/103000_000_103010_000_0.ts";

std::string encoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    return out;
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(7);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Only a bound on a server that stopped answering: a busy machine or a sanitized build may take long.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Closed as a client that gives up closes: a reset at once, or a plain close.
void drop(int fd, bool reset) {
    if (reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
}

// ---- HTTP/2 frames, as few as a client needs to ask once ----

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                    static_cast<char>(flags)};
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
    out += payload;
    return out;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// HPACK string of 7-bit prefixed length, no Huffman coding.
void hpack_string(std::string& out, std::string_view s) {
    std::size_t v = s.size();
    if (v < 127) {
        out += static_cast<char>(v);
    } else {
        out += static_cast<char>(127);
        for (v -= 127; v >= 128; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
        out += static_cast<char>(v);
    }
    out += s;
}

// The preface, windows opened wide so the server sends as fast as it can, and one GET.
std::string h2_request(std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string block;
    auto field = [&](std::string_view name, std::string_view value) {
        block += '\0';  // literal without indexing, new name
        hpack_string(block, name);
        hpack_string(block, value);
    };
    field(":method", "GET");
    field(":scheme", "http");
    field(":authority", "127.0.0.1");
    field(":path", path);
    for (const auto& [name, value] : headers) field(name, value);
    std::string settings = std::string("\x00\x04", 2) + be32(0x7fffffff);  // INITIAL_WINDOW_SIZE
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, settings) +
           frame(0x8, 0, 0, be32(0x7fffffff - 65535)) + frame(0x1, 0x5, 1, block);
}

// ---- the targets ----

enum class Wire { Http1, H2c, Tls };

struct Target {
    std::string name;
    Wire wire;
    std::uint16_t port;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::string http1_request(const Target& t) {
    std::string out = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", t.path);
    for (const auto& [name, value] : t.headers) out += fmt::format("{}: {}\r\n", name, value);
    return out + "\r\n";
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Asks, takes `want` bytes of the reply (fewer when it ends first) and goes away.
// False when the server could not be reached at all.
bool ask_and_abort(const Target& t, std::size_t want, bool reset) {
    const int fd = connect_to(t.port);
    if (fd < 0) return false;
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    if (t.wire == Wire::Tls) {
        static const std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) == 1;
        const std::string request = http1_request(t);
        ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
        while (ok && got < want) {
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(std::min(buf.size(), want - got)));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        SSL_free(ssl);  // no close_notify: the client is simply gone
        drop(fd, reset);
        return ok;
    }
    const std::string request = t.wire == Wire::H2c ? h2_request(t.path, t.headers) : http1_request(t);
    const bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    while (ok && got < want) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), want - got), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    drop(fd, reset);
    return ok;
}

CurlRequest whole(const Target& t) {
    CurlRequest req;
    req.url = fmt::format("{}://127.0.0.1:{}{}", t.wire == Wire::Tls ? "https" : "http", t.port, t.path);
    req.version = t.wire == Wire::H2c ? HttpVersion::Http2PriorKnowledge : HttpVersion::Http11;
    for (const auto& [name, value] : t.headers) req.headers.push_back(name + ": " + value);
    req.timeout = std::chrono::minutes(5);
    return req;
}

TEST(AbortedReplies, TheServerAnswersThroughout) {
    zeri::test::TempDir keys;
    auto made = zeri::test::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         (keys.path() / "key.pem").string(), "-out", (keys.path() / "cert.pem").string(),
                                         "-days", "2", "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    zeri::test::TempDir recordings;
    const fs::path root = recordings.path() / "rec";
    const std::string bytes = random_bytes(kFileSize);
    recordings.write(fmt::format("rec/live/cam/{}", kRecorded), bytes);
    const std::string recorded = (root / "live/cam" / kRecorded).string();

    zeri::test::OrvaneOptions opts;
    opts.templates = false;
    opts.edit = [&](boost::json::object& server, boost::json::object&) {
        zeri::test::set_console_session_key(server);
        server["web_server"].as_object()["ssl"] = boost::json::object{
            {"enable", true}, {"cert_file", (keys.path() / "cert.pem").string()},
            {"cert_key_file", (keys.path() / "key.pem").string()}};
    };
    opts.files = {
        {"conf/live/application.json",
         fmt::format(R"({{"app_type":"live","source_type":"RTMP_PUSH","record":{{"path":"{}"}}}})", root.string())},
        {"logs/big.log", bytes},
    };
    zeri::test::Orvane o(opts);

    const std::string segment = fmt::format("/darar_nvr/live/cam/{}", kRecorded);
    const std::string download = "/v1/nvr/mp4/live/cam/" + encoded(recorded);
    const std::vector<std::pair<std::string, std::string>> console = {
        {"cookie", "id=" + zeri::test::console_session_cookie()}};
    const Target targets[] = {
        {"segment over HTTP/1.1", Wire::Http1, o.vod_port(), segment, {}},
        {"segment over h2c", Wire::H2c, o.vod_port(), segment, {}},
        {"download over HTTP/1.1", Wire::Http1, o.rest_port(), download, {}},
        {"download over h2c", Wire::H2c, o.rest_port(), download, {}},
        {"log download over TLS", Wire::Tls, o.web_port(), "/v1/server/logFile/big.log", console},
    };
    for (const auto& t : targets) {
        const auto r = zeri::test::curl_perform(whole(t));
        ASSERT_EQ(r.status, 200) << t.name << " " << r.error;
        ASSERT_TRUE(r.body == bytes) << t.name << ": " << r.body.size() << " bytes";
    }

    std::mt19937 gen(31);
    std::uniform_int_distribution<std::size_t> cut(0, 4u << 20);
    for (int i = 0; i < 200; ++i) {
        const Target& t = targets[static_cast<std::size_t>(i) % std::size(targets)];
        // First each target closed at once after asking, plainly and then with a reset.
        const std::size_t want = i < 10 ? 0 : cut(gen);
        const bool reset = i < 10 ? i >= 5 : gen() % 2 == 0;
        ASSERT_TRUE(ask_and_abort(t, want, reset)) << t.name << " #" << i << " not reached";
        // Every listener answers after each client that went away.
        for (std::uint16_t port : {o.vod_port(), o.rest_port()}) {
            const auto r = zeri::test::curl_perform({.url = fmt::format("http://127.0.0.1:{}/none", port)});
            ASSERT_NE(r.status, 0) << t.name << " #" << i << " (" << want << " bytes, "
                                   << (reset ? "reset" : "closed") << "): " << r.error << "; exit status "
                                   << o.process().wait_exit(std::chrono::seconds(1)).value_or(-1);
        }
        const auto r = zeri::test::curl_perform({.url = fmt::format("https://127.0.0.1:{}/none", o.web_port())});
        ASSERT_NE(r.status, 0) << t.name << " #" << i << ": " << r.error;
    }
    for (const auto& t : targets) {
        const auto r = zeri::test::curl_perform(whole(t));
        EXPECT_EQ(r.status, 200) << t.name << " " << r.error;
        EXPECT_TRUE(r.body == bytes) << t.name << ": " << r.body.size() << " bytes";
    }
    EXPECT_TRUE(o.process().running());
}

}  // namespace aborted_reply_test
