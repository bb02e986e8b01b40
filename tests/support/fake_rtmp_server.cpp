/*
 * Plays the server side of RTMP connections over blocking sockets, so that a script can drive a
 * client step by step. Bytes from the socket enter through fill(), which keeps them raw in inbox_
 * during the handshake and later passes them through the chunk reader into received and pending_.
 * The first next_message() makes that switch for good, so the handshake and other read_exact()
 * calls have to come before it. FakeRtmpServer takes its connections one after another on a single
 * thread, and each peer lives only as long as its script call.
 */
#include "support/fake_rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace zeri::test {

using rtmp::Buffer;

FakeRtmpPeer::~FakeRtmpPeer() { close(); }

// Setting fd_ to -1 makes a second close, the destructor and later reads or sends do nothing
// instead of touching a descriptor number the system may have given out again.
void FakeRtmpPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// One poll and at most one recv. True means that some bytes came in, not that a message is
// complete, so callers loop on their own condition. Time-out, a closed connection, a socket error
// and bytes the chunk reader refuses all give false.
bool FakeRtmpPeer::fill(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (!chunked_) {
        inbox_.insert(inbox_.end(), buf, buf + n);
        return true;
    }
    std::vector<rtmp::Message> out;
    if (!reader_.feed(rtmp::ByteView(buf, static_cast<std::size_t>(n)), out)) return false;
    for (auto& m : out) {
        // The copy in received stays as history, while next_message() takes the other one out of
        // pending_.
        received.push_back(m);
        pending_.push_back(std::move(m));
    }
    return true;
}

std::optional<Buffer> FakeRtmpPeer::read_exact(std::size_t n, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (inbox_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    // Bytes beyond n stay in inbox_ for the next read or for the chunk reader. After a time-out
    // the part that did arrive stays there too.
    Buffer out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void FakeRtmpPeer::send(rtmp::ByteView bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error return, where SIGPIPE would end the whole test
        // process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FakeRtmpPeer::send_pieces(rtmp::ByteView bytes, const std::vector<std::size_t>& sizes,
                               std::chrono::milliseconds pause) {
    std::size_t at = 0;
    // With 3073 bytes and sizes {1, 1000}, this sends 1 and then 1000 bytes, pausing after each,
    // and the remaining 2072 go out below. Sizes beyond the end of the bytes are cut or ignored.
    for (std::size_t size : sizes) {
        if (at >= bytes.size()) break;
        const std::size_t n = std::min(size, bytes.size() - at);
        send(bytes.subspan(at, n));
        at += n;
        std::this_thread::sleep_for(pause);
    }
    if (at < bytes.size()) send(bytes.subspan(at));
}

std::optional<Buffer> FakeRtmpPeer::read_c0c1() {
    // One version byte (C0) and the 1536 bytes of C1; only C1 is returned.
    auto c0c1 = read_exact(1537);
    if (!c0c1 || (*c0c1)[0] != 3) return std::nullopt;
    return Buffer(c0c1->begin() + 1, c0c1->end());
}

Buffer FakeRtmpPeer::make_s0s1s2(const Buffer& c1) {
    Buffer out;
    out.push_back(3);
    out.insert(out.end(), {0, 0, 0, 1, 0, 0, 0, 0});
    // The fixed seed gives the same S1 on every call. 8 bytes of time and zeros plus 1528 make
    // 1536, so the whole reply is 1 + 1536 + 1536 = 3073 bytes when c1 has its full length.
    std::mt19937 gen(7);
    for (int i = 0; i < 1528; ++i) out.push_back(static_cast<std::uint8_t>(gen()));
    out.insert(out.end(), c1.begin(), c1.end());
    return out;
}

std::optional<rtmp::Message> FakeRtmpPeer::next_message(std::chrono::milliseconds wait) {
    if (!chunked_) {
        // Bytes that came behind C2 already belong to the chunk stream.
        chunked_ = true;
        std::vector<rtmp::Message> out;
        if (!reader_.feed(inbox_, out)) return std::nullopt;
        inbox_.clear();
        for (auto& m : out) {
            received.push_back(m);
            pending_.push_back(std::move(m));
        }
    }
    const auto deadline = Clock::now() + wait;
    // A message that is already waiting is returned without reading the socket, so one recv that
    // brought several messages serves several calls.
    while (pending_.empty())
        if (!fill(deadline)) return std::nullopt;
    auto m = std::move(pending_.front());
    pending_.pop_front();
    return m;
}

std::optional<rtmp::Message> FakeRtmpPeer::await_command(std::string_view name, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // The deadline covers the whole search: each read gets only the time left, so a steady
        // flow of other messages cannot stretch the wait. Messages passed over are gone from
        // pending_ but remain in received.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = next_message(left);
        if (!m) return std::nullopt;
        if (command_name(*m) == name) return m;
    }
}

void FakeRtmpPeer::send_messages(const std::vector<rtmp::Message>& messages) {
    Buffer out;
    for (const auto& m : messages) writer.write(m, out);
    send(out);
}

bool FakeRtmpPeer::wait_closed(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (fd_ >= 0 && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
        std::uint8_t buf[8192];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // An error such as a reset counts as closed too. Data that arrives first does not end the
        // wait, and its messages go to received only, so next_message() will not return them
        // later.
        if (n <= 0) return true;
        if (chunked_) {
            std::vector<rtmp::Message> out;
            if (reader_.feed(rtmp::ByteView(buf, static_cast<std::size_t>(n)), out))
                for (auto& m : out) received.push_back(std::move(m));
        }
    }
    return false;
}

bool FakeRtmpPeer::handshake(const std::vector<std::size_t>& pieces) {
    auto c1 = read_c0c1();
    if (!c1) return false;
    const Buffer s = make_s0s1s2(*c1);
    // Skips the S0 byte and keeps the 1536 bytes of S1. C2 is meant to echo them, so s1_ is what
    // c2 can be compared with.
    s1_.assign(s.begin() + 1, s.begin() + 1537);
    send_pieces(s, pieces);
    auto got_c2 = read_exact(1536);
    if (!got_c2) return false;
    c2 = std::move(*got_c2);
    return true;
}

bool FakeRtmpPeer::serve_until_publish(const std::vector<std::size_t>& handshake_pieces) {
    // Each await_command() passes over other messages, so extra commands from the client do not
    // fail the exchange; only a missing one does.
    if (!handshake(handshake_pieces) || !await_command("connect")) return false;
    send_messages({window_ack_size_message(5000000), set_peer_bandwidth_message(5000000),
                   set_chunk_size_message(4096), connect_result()});
    if (!await_command("createStream")) return false;
    send_messages({create_stream_result()});
    if (!await_command("publish")) return false;
    send_messages({on_status("NetStream.Publish.Start", "status", "Start publishing")});
    return true;
}

FakeRtmpServer::FakeRtmpServer(Script script, int connections) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0)
        throw std::runtime_error(std::string("fake rtmp server: ") + std::strerror(errno));
    // sin_port was left at 0, so the system picked a free port, and getsockname tells which. The
    // socket already listens here, so a client can connect as soon as the constructor returns.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, connections, script = std::move(script)] {
        for (int i = 0; i < connections; ++i) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Bounds the wait for each client to 20 seconds, so that the destructor's join is not
            // held up by one that never connects. done_ is set in that case as well.
            if (::poll(&p, 1, 20000) <= 0) break;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The peer owns fd and closes it at the end of this pass, before the next client is
            // accepted.
            FakeRtmpPeer peer(fd);
            script(peer);
        }
        done_ = true;
    });
}

FakeRtmpServer::~FakeRtmpServer() {
    // The thread uses listen_fd_ and other members, so it must have ended before the socket is
    // closed and the object goes away.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

bool FakeRtmpServer::wait_done(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done_) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zeri::test
