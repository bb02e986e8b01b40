// The socket under every server connection, plain or TLS.
#pragma once
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace zeri::net {

// A socket's number for another thread to ask by: only while the socket is open, since a closed
// socket's number goes to the next connection accepted.
class SocketNumber {
public:
    explicit SocketNumber(int fd) : fd_(fd) {}
    // `ask(fd)`, the socket kept open meanwhile; nullopt once it has been closed.
    template <class F>
    std::optional<std::invoke_result_t<F&, int>> ask(F&& f) const {
        const std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        return f(fd_);
    }
    // Before the socket closes.
    void closing() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    mutable std::mutex mutex_;
    int fd_;
    bool closed_ = false;
};

// A TCP socket with one deadline for the I/O in progress. Beast's stream arms, cancels and
// completes a timer around every read and write; here a single timer per connection is armed
// only when an operation starts and the deadline lies before what it is armed for, so a
// deadline that moves later (the usual case from one request to the next) costs a store. When
// the deadline passes the socket is closed and what is pending fails, as with Beast's stream.
class TimedSocket {
public:
    using tcp = boost::asio::ip::tcp;
    using Clock = std::chrono::steady_clock;
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = TimedSocket;

    explicit TimedSocket(tcp::socket sock) : watch_(std::make_shared<Watch>(std::move(sock))) {}
    ~TimedSocket();
    TimedSocket(const TimedSocket&) = delete;
    TimedSocket& operator=(const TimedSocket&) = delete;

    executor_type get_executor() { return watch_->sock.get_executor(); }
    TimedSocket& lowest_layer() { return *this; }
    tcp::socket& socket() { return watch_->sock; }
    // Asked from other threads (a client that left while its reply is made elsewhere).
    std::shared_ptr<const SocketNumber> number() const { return watch_->number; }

    // Reads and the waits around them: a fixed instant.
    void expires_after(Clock::duration d) {
        watch_->send_limit = Clock::duration::zero();
        watch_->quiet = Clock::duration::zero();
        watch_->deadline = Clock::now() + d;
    }
    void expires_never() {
        watch_->send_limit = Clock::duration::zero();
        watch_->quiet = Clock::duration::zero();
        watch_->deadline = Clock::time_point::max();
    }
    // While closing, waiting for the peer's close: the wait ends `quiet` after this call, or
    // after the peer had the last of what we sent if that is later. Bytes still on their way are
    // a reply not yet delivered: only a peer that takes none of them for `stall` ends the wait
    // meanwhile, as the send limit would (send_cut_off).
    void linger(Clock::duration quiet, Clock::duration stall);
    // The same wait (after linger), its quiet part `quiet` from now.
    void linger_on(Clock::duration quiet);
    // Before each write of a reply: the peer must take bytes within `d` of this call or of the
    // last time it was seen taking some, never within `d` of the reply's start. What the peer
    // acknowledged counts as taking, looked at a few times within `d`: a slow reader drains a
    // large send buffer long before the socket reports room for the next write. A peer that
    // takes nothing for `d` (give or take a quarter of it) has its socket closed (see
    // send_cut_off).
    void send_limit(Clock::duration d);
    // The send limit closed the socket.
    bool send_cut_off() const { return watch_->cut_off; }
    // On while a body made as it goes is written: the socket reports room as soon as little of
    // what it holds is still unsent, rather than once a third of a send buffer of megabytes has
    // drained, so a slow client's reply asks for its next piece as the client takes the last one,
    // and a peer the pieces are read from (a relayed list) is kept moving at the client's pace.
    void low_unsent_mark(bool on);
    void cancel() {
        boost::system::error_code ignored;
        watch_->sock.cancel(ignored);
    }
    void close() { watch_->close(); }

    template <class Buffers, class Token>
    decltype(auto) async_read_some(const Buffers& buffers, Token&& token) {
        watch();
        return watch_->sock.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    decltype(auto) async_write_some(const Buffers& buffers, Token&& token) {
        watch();
        return watch_->sock.async_write_some(buffers, std::forward<Token>(token));
    }

    // Waits until the socket takes more bytes (under the deadline, as reads and writes do).
    template <class Token>
    decltype(auto) async_wait_writable(Token&& token) {
        watch();
        return watch_->sock.async_wait(tcp::socket::wait_write, std::forward<Token>(token));
    }

    // Sends up to `count` bytes of the file `fd` from `offset` on, without waiting: how many went
    // (`offset` moved past them); 0 when the file ends first; -1 with errno set when the socket
    // takes nothing now (EAGAIN) or fails.
    ssize_t send_file_now(int fd, off_t& offset, std::size_t count);

    // Sends what the socket takes at once, without waiting; false on an error other than a
    // full send buffer. With `more`, the bytes may wait for what is sent next (MSG_MORE).
    template <class Buffers>
    bool send_now(const Buffers& buffers, std::size_t& sent, bool more = false) {
        std::array<iovec, 4> iov{};
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (count == iov.size()) break;
            iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        for (;;) {
            const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0);
            ssize_t n = ::sendmsg(watch_->sock.native_handle(), &msg, flags);
            if (n >= 0) {
                sent = static_cast<std::size_t>(n);
                return true;
            }
            if (errno == EINTR) continue;
            sent = 0;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

private:
    struct Watch {
        explicit Watch(tcp::socket s)
            : sock(std::move(s)), timer(sock.get_executor()), number(std::make_shared<SocketNumber>(sock.native_handle())) {}
        void close() {
            number->closing();
            boost::system::error_code ignored;
            sock.close(ignored);
        }
        tcp::socket sock;
        boost::asio::steady_timer timer;
        std::shared_ptr<SocketNumber> number;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point armed_for = Clock::time_point::max();
        Clock::duration send_limit = Clock::duration::zero();  // zero: the deadline is no send limit
        Clock::duration quiet = Clock::duration::zero();       // non-zero: lingering (send_limit: its stall)
        Clock::time_point stall_deadline = Clock::time_point::max();
        std::uint64_t acked = 0;  // bytes the peer had acknowledged when last looked at
        bool cut_off = false;
        bool waiting = false;
        bool gone = false;
        std::uint64_t generation = 0;
    };

    void watch() {
        Watch& w = *watch_;
        if (w.deadline == Clock::time_point::max()) return;
        if (w.waiting && w.armed_for <= w.deadline) return;
        arm(watch_);
    }

    static void arm(const std::shared_ptr<Watch>& wp);

    std::shared_ptr<Watch> watch_;
};

}  // namespace zeri::net
