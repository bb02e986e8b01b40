// The outgoing TCP stream: connect failures and time-outs, reads with deadlines, whole writes
// that wait for room, the end of our sending side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "net/tcp_stream.h"
#include "support/orvane_fixture.h"
#include "support/raw_client.h"

namespace tcp_stream_test {

namespace asio = boost::asio;
using zeri::net::StreamError;
using zeri::net::TcpStream;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with the given backlog.
struct Listener {
    explicit Listener(int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept_one() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
    int fd;
    std::uint16_t port;
};

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    return std::move(*out);
}

asio::awaitable<std::string> connect_outcome(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    auto s = co_await TcpStream::connect(std::move(host), port, timeout);
    if (s) co_return "connected to " + s->peer_text();
    co_return (s.error().timed_out() ? "timed out: " : "failed: ") + s.error().text;
}

TEST(TcpStream, ConnectsOrSaysWhyNot) {
    Listener open;
    EXPECT_EQ(run(connect_outcome("127.0.0.1", open.port, 2000ms)), fmt::format("connected to 127.0.0.1:{}", open.port));
    EXPECT_EQ(run(connect_outcome("localhost", open.port, 2000ms)).rfind("connected to ", 0), 0u);

    std::uint16_t closed_port;
    {
        Listener gone;
        closed_port = gone.port;
    }
    EXPECT_EQ(run(connect_outcome("127.0.0.1", closed_port, 2000ms)), "failed: Connection refused");
    EXPECT_EQ(run(connect_outcome("no-such-host.invalid", 1935, 2000ms)).rfind("failed: ", 0), 0u);

    // A listener whose queue is full drops further handshakes: the attempt runs out of time.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(full.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // The handshakes end on the kernel's time: the queue is full once it holds more than its
    // backlog (TCP_INFO of a listener tells both).
    EXPECT_TRUE(zeri::test::eventually([&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        return ::getsockopt(full.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    }));
    // Our deadline's words, not the kernel's after its two minutes of tries.
    EXPECT_EQ(run(connect_outcome("127.0.0.1", full.port, 300ms)), "timed out: deadline has elapsed");
    for (int fd : fillers) ::close(fd);
}

struct Exchange {
    std::string first_read;
    std::string timed_out_read;
    std::size_t written = 0;
    std::string write_error;
    std::string end_read;
};

// Reads what the peer sent, times out on silence, writes a large buffer the peer drains slowly,
// then reads the end after the peer closed.
asio::awaitable<Exchange> talk(std::uint16_t port, std::size_t big) {
    Exchange out;
    auto s = co_await TcpStream::connect("127.0.0.1", port, 2000ms);
    if (!s) co_return out;
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await s->read_some(buf, TcpStream::Clock::now() + 2s);
    if (n) out.first_read.assign(reinterpret_cast<const char*>(buf.data()), *n);
    auto silent = co_await s->read_some(buf, TcpStream::Clock::now() + 100ms);
    if (!silent) out.timed_out_read = silent.error().text;
    std::vector<std::uint8_t> payload(big, 0x5A);
    auto w = co_await s->write_all(payload, TcpStream::Clock::now() + 10s);
    if (w) out.written = payload.size();
    else out.write_error = w.error().text;
    s->shutdown_send();
    auto end = co_await s->read_some(buf, TcpStream::Clock::now() + 5s);
    if (end) out.end_read = fmt::format("{} bytes", *end);
    else out.end_read = end.error().text;
    co_return out;
}

TEST(TcpStream, ReadsWritesAndEnds) {
    Listener l;
    const std::size_t big = 8 * 1024 * 1024;
    std::size_t received = 0;
    bool saw_end = false;
    std::thread peer([&] {
        const int fd = l.accept_one();
        ASSERT_GE(fd, 0);
        ::send(fd, "hello", 5, 0);
        std::vector<char> buf(65536);
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
            if (received < big / 2) std::this_thread::sleep_for(1ms);  // slow at first: our writes must wait
        }
        saw_end = true;
        ::close(fd);
    });
    const Exchange e = run(talk(l.port, big));
    peer.join();
    EXPECT_EQ(e.first_read, "hello");
    EXPECT_EQ(e.timed_out_read, "deadline has elapsed");
    EXPECT_EQ(e.written, big) << e.write_error;
    EXPECT_EQ(received, big);
    EXPECT_TRUE(saw_end) << "the peer read the end of our sending side";
    EXPECT_EQ(e.end_read, "0 bytes");
}

asio::awaitable<std::string> write_to_stuck_peer(std::uint16_t port) {
    auto s = co_await TcpStream::connect("127.0.0.1", port, 2000ms);
    if (!s) co_return "no connection";
    std::vector<std::uint8_t> payload(64 * 1024 * 1024, 1);
    auto w = co_await s->write_all(payload, TcpStream::Clock::now() + 300ms);
    co_return w ? "written" : w.error().text;
}

TEST(TcpStream, AWriteToAPeerThatReadsNothingRunsOutOfTime) {
    Listener l;
    int fd = -1;
    std::thread peer([&] { fd = l.accept_one(); });
    EXPECT_EQ(run(write_to_stuck_peer(l.port)), "deadline has elapsed");
    peer.join();
    if (fd >= 0) ::close(fd);
}

// What a write and a read report once we closed the stream ourselves, and once the peer reset it:
// only the first is our own doing, which a stopping publisher takes in silence.
asio::awaitable<std::vector<std::string>> after_close(std::uint16_t port, bool close_here, std::atomic<bool>& connected) {
    std::vector<std::string> out;
    auto s = co_await TcpStream::connect("127.0.0.1", port, 5000ms);
    if (!s) co_return std::vector<std::string>{"no connection: " + s.error().text};
    // Ours, which the stream keeps to itself, found while connected: a reset end has no peer.
    pollfd reset{zeri::test::descriptor_connected_to(port), POLLIN, 0};
    connected = true;
    auto kind = [](const StreamError& e) { return e.closed_here() ? "closed here" : e.timed_out() ? "timed out" : "failed"; };
    if (close_here) {
        s->close();
    } else {
        // Until the peer's reset has arrived: a poll leaves the error for the write to find.
        if (::poll(&reset, 1, 60000) != 1) co_return std::vector<std::string>{"no reset from the peer"};
    }
    const std::vector<std::uint8_t> bytes(4096, 7);
    for (int i = 0; i < 3; ++i) {
        auto w = co_await s->write_all(bytes, TcpStream::Clock::now() + 1000ms);
        out.push_back(w ? "written" : kind(w.error()));
    }
    std::vector<std::uint8_t> buf(16);
    auto r = co_await s->read_some(buf, TcpStream::Clock::now() + 1000ms);
    out.push_back(r ? fmt::format("{} bytes", *r) : kind(r.error()));
    co_return out;
}

TEST(TcpStream, OurOwnCloseIsToldApartFromThePeers) {
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "closed here" : "reset by the peer");
        Listener l;
        std::atomic<bool> connected{false};
        std::thread peer([&] {
            const int fd = l.accept_one();
            if (fd < 0) return;
            while (!connected) std::this_thread::sleep_for(1ms);
            if (!here) {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
        });
        const auto seen = run(after_close(l.port, here, connected));
        connected = true;
        peer.join();
        if (here) {
            EXPECT_EQ(seen, (std::vector<std::string>{"closed here", "closed here", "closed here", "closed here"}));
        } else {
            ASSERT_EQ(seen.size(), 4u);
            for (const auto& s : seen) EXPECT_NE(s, "closed here");
            EXPECT_EQ(seen[0], "failed") << "a reset peer fails the first write";
        }
    }
}
}  // namespace tcp_stream_test
