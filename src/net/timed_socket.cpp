#include "net/timed_socket.h"

namespace zeri::net {

TimedSocket::~TimedSocket() {
    // The timer's last wait may outlive us by a turn of the loop; the socket must not.
    watch_->gone = true;
    ++watch_->generation;
    watch_->timer.cancel();
    boost::system::error_code ignored;
    watch_->sock.close(ignored);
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

void TimedSocket::arm(const std::shared_ptr<Watch>& wp) {
    Watch& w = *wp;
    w.timer.expires_at(w.deadline);  // a wait armed for later ends as superseded
    w.armed_for = w.deadline;
    w.waiting = true;
    w.timer.async_wait([wp, generation = ++w.generation](const boost::system::error_code&) {
        Watch& fired = *wp;
        if (generation != fired.generation || fired.gone) return;
        fired.waiting = false;
        if (fired.deadline == Clock::time_point::max()) return;
        if (Clock::now() < fired.deadline) {
            arm(wp);
            return;
        }
        boost::system::error_code ignored;
        fired.sock.close(ignored);
    });
}

}  // namespace zeri::net
