#include "net/timed_socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace zeri::net {

namespace {

// The kernel's tcp_info has grown past the part the C library declares: the count of bytes the
// peer acknowledged (Linux 4.1 on) comes three fields after it, at a place that never moves.
struct TcpInfoAcked {
    tcp_info declared;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoAcked, bytes_acked) == 120);

// What the peer has acknowledged of all we sent it; nullopt where the kernel does not tell.
std::optional<std::uint64_t> acked_bytes(int fd) {
    TcpInfoAcked info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return std::nullopt;
    return info.bytes_acked;
}

// How many times within a send limit the peer's taking is looked at.
constexpr int kLooks = 4;

// Whether the peer has acknowledged more since `acked` was looked at, which now holds what it has.
bool took_more(int fd, std::uint64_t& acked) {
    const auto now = acked_bytes(fd);
    if (!now || *now == acked) return false;
    acked = *now;
    return true;
}

// Bytes sent (or queued to be) that the peer has not acknowledged yet, our FIN counted; 0 on a
// socket that can tell nothing more.
int unacknowledged(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// The socket takes more bytes now.
bool has_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

}  // namespace

TimedSocket::~TimedSocket() {
    // The timer's last wait may outlive us by a turn of the loop; the socket must not.
    watch_->gone = true;
    ++watch_->generation;
    watch_->timer.cancel();
    watch_->close();
}

ssize_t TimedSocket::send_file_now(int fd, off_t& offset, std::size_t count) {
    tcp::socket& sock = watch_->sock;
    if (!sock.native_non_blocking()) {
        boost::system::error_code ec;
        sock.native_non_blocking(true, ec);
        if (ec) {
            errno = ec.value();
            return -1;
        }
    }
    // sendfile(2) has no MSG_NOSIGNAL: a peer gone reports EPIPE only because the process ignores
    // SIGPIPE (start-up sets that).
    ssize_t n;
    do n = ::sendfile(sock.native_handle(), fd, &offset, count);
    while (n < 0 && errno == EINTR);
    return n;
}

void TimedSocket::low_unsent_mark(bool on) {
    // 0: the system's default again; a socket the send limit closed is no longer ours to set
    const int bytes = on ? 128 * 1024 : 0;
    if (watch_->sock.is_open())
        ::setsockopt(watch_->sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

void TimedSocket::send_limit(Clock::duration d) {
    Watch& w = *watch_;
    // Marked at every arming: what the peer took before this write is no progress within it.
    w.acked = acked_bytes(w.sock.native_handle()).value_or(0);
    w.send_limit = d;
    w.quiet = Clock::duration::zero();
    w.deadline = Clock::now() + d;
}

void TimedSocket::linger(Clock::duration quiet, Clock::duration stall) {
    Watch& w = *watch_;
    // Both non-zero: the looks come every so often, not in a loop.
    constexpr Clock::duration least = std::chrono::milliseconds(1);
    w.acked = acked_bytes(w.sock.native_handle()).value_or(0);
    w.quiet = std::max(quiet, least);
    w.send_limit = std::max(stall, least);
    w.stall_deadline = Clock::now() + w.send_limit;
    w.deadline = Clock::now() + quiet;
}

void TimedSocket::linger_on(Clock::duration quiet) { watch_->deadline = Clock::now() + quiet; }

void TimedSocket::arm(const std::shared_ptr<Watch>& wp) {
    Watch& w = *wp;
    // Under a send limit the peer's taking is looked at a few times within the limit, so that one
    // that stops is cut the limit after it stopped, give or take a look, not up to twice that.
    auto at = w.deadline;
    if (w.quiet != Clock::duration::zero())
        at = std::min(at, Clock::now() + std::min(w.quiet, w.send_limit / kLooks));
    else if (w.send_limit != Clock::duration::zero())
        at = std::min(at, Clock::now() + w.send_limit / kLooks);
    w.timer.expires_at(at);  // a wait armed for later ends as superseded
    w.armed_for = at;
    w.waiting = true;
    w.timer.async_wait([wp, generation = ++w.generation](const boost::system::error_code&) {
        Watch& fired = *wp;
        if (generation != fired.generation || fired.gone) return;
        fired.waiting = false;
        if (fired.deadline == Clock::time_point::max()) return;
        if (fired.quiet != Clock::duration::zero()) {
            // Lingering: while the peer has not had all we sent, its silence is no sign it is
            // done with us (it may not have the room to take more); only its taking nothing is.
            const int fd = fired.sock.native_handle();
            const auto now = Clock::now();
            if (unacknowledged(fd) > 0) {
                if (took_more(fd, fired.acked)) fired.stall_deadline = now + fired.send_limit;
                fired.deadline = std::max(fired.deadline, now + fired.quiet);
                if (now < fired.stall_deadline) {
                    arm(wp);
                    return;
                }
                fired.cut_off = true;
            } else if (now < fired.deadline) {
                arm(wp);
                return;
            }
        } else if (fired.send_limit != Clock::duration::zero()) {
            // A write waits for room, but the peer may be reading all the same (a large send
            // buffer reports room only once a third of it has drained), or the room may be
            // there and the write not yet run (a busy worker): neither is the peer's stall.
            const int fd = fired.sock.native_handle();
            if (took_more(fd, fired.acked) || has_room(fd)) fired.deadline = Clock::now() + fired.send_limit;
            if (Clock::now() < fired.deadline) {
                arm(wp);
                return;
            }
            fired.cut_off = true;
        } else if (Clock::now() < fired.deadline) {
            arm(wp);
            return;
        }
        fired.close();
    });
}

}  // namespace zeri::net
