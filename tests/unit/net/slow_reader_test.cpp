// Replies to slow readers: a client that takes a long reply slowly but steadily gets all of it,
// whatever the reply is made of (memory, a file, a body made as it goes, a streamed list whose
// next piece takes a while to make), over HTTP/1.1 and HTTP/2, also while the server's send
// buffer holds megabytes; one that stops taking is cut off once the I/O time-out has passed
// without progress, and the cut is logged naming it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "net/app.h"
#include "net/list_reply.h"
#include "support/curl.h"
#include "support/json_blanks.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace slow_reader_test {

using namespace zeri;
using namespace std::chrono_literals;
using test::CurlRequest;
using test::TestServer;
using test::unblanked;

// The I/O time-out for a slow reader, which takes 4 KiB every 10 ms: what it takes reaches the
// server many times within it (the small receive buffer below announces room every few KiB
// taken), even on a busy machine, while a piece of a reply, or a third of the server's send
// buffer (megabytes over loopback), takes it longer.
constexpr auto kSlowLimit = 2000ms;
// For a reader that stops: short, so that it is cut soon.
constexpr auto kStopLimit = 500ms;
constexpr std::size_t kItem = 384 * 1024;
constexpr std::size_t kLong = 3 * kItem;
// Past what the sockets' buffers hold, so that the server still has to write when a reader is
// slow or stops.
constexpr std::size_t kHuge = 24 * kItem;

std::size_t size_asked(const net::Request& req) { return req.query == "huge" ? kHuge : kLong; }

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return s;
}

// A body made while it goes out, in the pieces the writer asks for.
class PatternSource final : public net::BodySource {
public:
    explicit PatternSource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::span<const char> next(std::size_t max) override {
        const std::size_t n = std::min(max, bytes_.size() - at_);
        const std::span<const char> piece(bytes_.data() + at_, n);
        at_ += n;
        return piece;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// One item of kItem bytes a step.
std::string list_item(std::size_t at) { return std::string(kItem, static_cast<char>('a' + at % 26)); }
std::string list_body(std::size_t size) {
    std::string body = R"({"code":200,"list":[)";
    for (std::size_t at = 0; at < size / kItem; ++at) {
        if (at > 0) body += ',';
        body += '"' + list_item(at) + '"';
    }
    return body + "]}";
}

// Each reply kind, kLong bytes long, or kHuge with the query "huge"; making the second piece of
// a list outlasts `limit`.
net::AppFactory replies(std::filesystem::path dir, std::chrono::milliseconds limit) {
    return [dir, limit] {
        net::App app;
        app.router.add(net::GET, "/memory", [](net::Request& req) -> net::Task<net::Response> {
            co_return net::reply_text(200, pattern(size_asked(req)));
        });
        app.router.add(net::GET, "/file", [dir](net::Request& req) -> net::Task<net::Response> {
            net::Response resp = net::reply_text(200, "");
            resp.file_path = (dir / std::to_string(size_asked(req))).string();
            co_return resp;
        });
        app.router.add(net::GET, "/source", [](net::Request& req) -> net::Task<net::Response> {
            net::Response resp = net::reply_text(200, "");
            resp.source = std::make_shared<PatternSource>(pattern(size_asked(req)));
            co_return resp;
        });
        app.router.add(net::GET, "/list", [limit](net::Request& req) -> net::Task<net::Response> {
            auto step = [at = std::size_t{0}, steps = size_asked(req) / kItem, limit](net::ListItems& items) mutable
                -> std::optional<bool> {
                if (at == 1) std::this_thread::sleep_for(limit * 3 / 2);
                items.add(boost::json::value(list_item(at)));
                return ++at == steps;
            };
            auto reply = co_await net::reply_list_steps(std::move(step));
            co_return reply;
        });
        return app;
    };
}

// How a reader takes a reply: 4 KiB every 10 ms (about 300 KB/s) up to `slow_to` bytes, then as
// fast as it can.
struct Pace {
    std::size_t slow_to;
    bool slow_at(std::size_t received) const { return received < slow_to; }
};
constexpr Pace kSteady{SIZE_MAX};
// Slow while the server's send buffer is full (it reports room only once a third of it has
// drained), then fast to the end of a huge reply.
constexpr Pace kSlowThenFast{3 << 19};
constexpr Pace kFast{0};
// The slow readers' receive buffer, small and of a set size, as a player's may be: it announces
// room to the server every few KiB taken (one grown large only once a sixteenth of it is free).
constexpr int kReceiveBuffer = 32 * 1024;

struct Case {
    const char* path;
    Pace pace;
    std::string body;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const char* kind : {"/memory", "/file", "/source", "/list"}) {
        const bool list = std::string_view(kind) == "/list";
        all.push_back({kind, kSteady, list ? list_body(kLong) : pattern(kLong)});
        all.push_back({kind, kSlowThenFast, list ? list_body(kHuge) : pattern(kHuge)});
    }
    return all;
}

std::string target(const Case& c) { return std::string(c.path) + (c.pace.slow_to == kSteady.slow_to ? "" : "?huge"); }

net::ServerSettings limited(std::chrono::milliseconds limit) {
    auto settings = TestServer::small_settings();
    settings.io_timeout = limit;
    return settings;
}

// A raw HTTP/1.1 client that reads at the pace it is told.
class SlowClient {
public:
    explicit SlowClient(std::uint16_t port) : conn_(port, kReceiveBuffer) {}
    bool ok() const { return conn_.ok(); }
    std::uint16_t local_port() const { return conn_.local_port(); }

    void ask(const std::string& path) {
        conn_.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    // Until the server closes, a read fails or `enough` bytes have come.
    std::string read(Pace pace, std::size_t enough = SIZE_MAX) {
        std::string got;
        got.reserve(kHuge + 4096);  // no pause to grow it halfway
        std::string buf(1 << 20, '\0');
        while (got.size() < enough) {
            pollfd p{conn_.fd(), POLLIN, 0};
            // Generous: the server answers at once and closes when it is done.
            if (::poll(&p, 1, 60000) != 1) break;
            const bool slow = pace.slow_at(got.size());
            const ssize_t n = ::recv(conn_.fd(), buf.data(), std::min(slow ? 4096 : buf.size(), enough - got.size()), 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf.data(), static_cast<std::size_t>(n));
            if (slow) std::this_thread::sleep_for(10ms);
        }
        return got;
    }
    bool closed() const { return closed_; }

private:
    test::RawClient conn_;
    bool closed_ = false;
};

// The body of an HTTP/1.1 reply: as it is after a content-length, unchunked otherwise;
// nullopt when the chunks are broken off.
std::optional<std::string> body_of(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    const std::string head = reply.substr(0, end);
    std::string rest = reply.substr(end + 4);
    if (head.find("transfer-encoding: chunked") == std::string::npos) return rest;
    std::string body;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line = rest.find("\r\n", at);
        if (line == std::string::npos) return std::nullopt;
        const std::size_t size = std::stoul(rest.substr(at, line - at), nullptr, 16);
        if (size == 0) return body;
        if (line + 2 + size + 2 > rest.size()) return std::nullopt;
        body += rest.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
}

std::string cut_text(std::chrono::milliseconds limit) {
    return fmt::format(" was cut off : the client took nothing for {} ms", limit.count());
}
const std::string kCut = cut_text(kStopLimit);
std::string cut_line(std::uint16_t port, std::chrono::milliseconds limit = kStopLimit) {
    return fmt::format("the reply to 127.0.0.1:{}", port) + cut_text(limit);
}
const std::string kAnyCut = " was cut off : ";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each kind of reply, huge, asked for on a connection of its own by a reader that `read(i, c)`
// takes it, all at once.
const char* const kKinds[] = {"/memory", "/file", "/source", "/list"};
void read_each_kind(std::uint16_t port, const std::function<void(std::size_t, SlowClient&)>& read) {
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        readers.emplace_back([&, i] {
            SlowClient c(port);
            if (!c.ok()) return;
            c.ask(std::string(kKinds[i]) + "?huge");
            read(i, c);
        });
    for (auto& t : readers) t.join();
}

// Waits for `text` in the log, at most a minute.
bool logged(const test::ts::LogCapture& log, const std::string& text) {
    return test::eventually([&] { return log.text().find(text) != std::string::npos; });
}

class SlowReaders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::size_t size : {kLong, kHuge}) dir_.write(std::to_string(size), pattern(size));
    }
    test::TempDir dir_;
};

// Every case at once: every byte arrives, nothing is cut.
TEST_F(SlowReaders, Http1ReaderTakingItSlowlyGetsTheWholeReply) {
    test::ts::LogCapture log;
    TestServer srv(replies(dir_.path(), kSlowLimit), limited(kSlowLimit));
    const auto all = cases();
    std::vector<std::optional<std::string>> bodies(all.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < all.size(); ++i)
        readers.emplace_back([&, i] {
            SlowClient c(srv.port());
            if (!c.ok()) return;
            c.ask(target(all[i]));
            bodies[i] = body_of(c.read(all[i].pace));
        });
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(target(all[i]));
        ASSERT_TRUE(bodies[i]);
        const std::string body = unblanked(*bodies[i]);
        EXPECT_EQ(body.size(), all[i].body.size());
        EXPECT_TRUE(body == all[i].body);
    }
    EXPECT_EQ(log.text().find(kAnyCut), std::string::npos);
}

// A reader that stops: the server gives up after the limit, says so once, and what came is short.
TEST_F(SlowReaders, Http1ReaderThatStopsIsCutOffAndLogged) {
    test::ts::LogCapture log;
    TestServer srv(replies(dir_.path(), kStopLimit), limited(kStopLimit));
    struct Seen {
        bool logged = false;
        bool closed = false;
        std::optional<std::string> body;
    };
    std::vector<Seen> seen(std::size(kKinds));
    read_each_kind(srv.port(), [&](std::size_t i, SlowClient& c) {
        std::string got = c.read(kSteady, 16 * 1024);
        seen[i].logged = logged(log, cut_line(c.local_port()));
        got += c.read(kFast);
        seen[i].closed = c.closed();
        seen[i].body = body_of(got);
    });
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        SCOPED_TRACE(kKinds[i]);
        EXPECT_TRUE(seen[i].logged);
        EXPECT_TRUE(seen[i].closed);
        EXPECT_TRUE(!seen[i].body || seen[i].body->size() < kHuge);
    }
    EXPECT_EQ(count(log.text(), kCut), std::size(kKinds));
}

// A reader that takes a megabyte and then nothing is cut once the limit has passed since it
// stopped, not later: what it took before its last write is no progress within that write.
TEST_F(SlowReaders, Http1ReaderThatStallsIsCutWithinTheLimit) {
    constexpr auto kStallLimit = 3000ms;
    constexpr auto kMargin = 1500ms;  // timer and log under load; a second limit would be 3000 ms
    test::ts::LogCapture log;
    TestServer srv(replies(dir_.path(), kStallLimit), limited(kStallLimit));
    std::vector<std::optional<std::chrono::milliseconds>> took(std::size(kKinds));
    read_each_kind(srv.port(), [&](std::size_t i, SlowClient& c) {
        (void)c.read(kSteady, 1 << 20);
        const auto stopped = std::chrono::steady_clock::now();
        if (logged(log, cut_line(c.local_port(), kStallLimit)))
            took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    });
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        SCOPED_TRACE(kKinds[i]);
        ASSERT_TRUE(took[i]);
        EXPECT_LT(*took[i], kStallLimit + kMargin);
    }
    EXPECT_EQ(count(log.text(), kAnyCut), std::size(kKinds));
}

// The same over HTTP/2: curl pauses after each piece of the body it takes.
TEST_F(SlowReaders, Http2ReaderTakingItSlowlyGetsTheWholeReply) {
    test::ts::LogCapture log;
    TestServer srv(replies(dir_.path(), kSlowLimit), limited(kSlowLimit));
    const auto all = cases();
    std::vector<test::CurlResponse> got(all.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < all.size(); ++i)
        readers.emplace_back([&, i] {
            CurlRequest req;
            req.url = srv.url(target(all[i]));
            req.version = test::HttpVersion::Http2PriorKnowledge;
            req.timeout = 300s;
            req.receive_buffer = kReceiveBuffer;
            req.body_reserve = kHuge + 4096;
            std::size_t before = 0;
            req.on_data = [&before, pace = all[i].pace](std::size_t received) {
                // 10 ms for each 4 KiB, as the raw reader
                if (pace.slow_at(before)) std::this_thread::sleep_for(10ms * ((received - before) / 4096 + 1));
                before = received;
            };
            got[i] = test::curl_perform(req);
        });
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(target(all[i]));
        ASSERT_TRUE(got[i].ok()) << got[i].error;
        EXPECT_EQ(got[i].http_version, 20);
        const std::string body = unblanked(got[i].body);
        EXPECT_EQ(body.size(), all[i].body.size());
        EXPECT_TRUE(body == all[i].body);
    }
    EXPECT_EQ(log.text().find(kAnyCut), std::string::npos);
}

TEST_F(SlowReaders, Http2ReaderThatStopsIsCutOffAndLogged) {
    test::ts::LogCapture log;
    TestServer srv(replies(dir_.path(), kStopLimit), limited(kStopLimit));
    CurlRequest req;
    req.url = srv.url("/memory?huge");
    req.version = test::HttpVersion::Http2PriorKnowledge;
    req.timeout = 300s;
    req.receive_buffer = kReceiveBuffer;  // else the kernel may take the whole reply for it
    // Takes the first piece, then nothing until the server has given up.
    bool waited = false;
    req.on_data = [&](std::size_t) {
        if (!std::exchange(waited, true)) logged(log, kCut);
    };
    const auto r = test::curl_perform(req);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(r.body.size(), kHuge);
    const std::string text = log.text();
    const std::size_t at = text.find(kCut);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.rfind("the reply to 127.0.0.1:", at), std::string::npos);
    EXPECT_EQ(count(text, kCut), 1u);
}

}  // namespace slow_reader_test
