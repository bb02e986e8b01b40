/*
 * Feeds SIP datagrams to a callback from a UDP socket that senders go on using. One coroutine
 * duplicates the descriptor, waits on the runtime until it is readable, then empties it, calling
 * back for each whole datagram inside the loop. Beside it, warning counters shared with a
 * one-second task turn repeated complaints into totals.
 */
#include "gb28181/common/udp_receive.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zeri::gb28181::common {

namespace asio = boost::asio;
using asio::ip::udp;

void DatagramWarnings::report_left_out(std::string_view target, logger::Repeats::Clock::time_point now) {
    logger::log_left_out(target, now, {&not_text, &no_register_answer, &no_message_answer, &bad_cseq});
}

// The task shares ownership, so the counters live on even when the caller drops its pointer. It
// keeps `target` as a view, not a copy, so that text must last as long as the task, as a string
// literal does.
std::shared_ptr<DatagramWarnings> datagram_warnings(std::string_view target) {
    auto warnings = std::make_shared<DatagramWarnings>();
    runtime::every(std::chrono::seconds(1), std::nullopt, [warnings, target]() -> runtime::Task<void> {
        warnings->report_left_out(target, logger::Repeats::Clock::now());
        co_return;
    });
    return warnings;
}

runtime::Task<std::expected<void, std::string>> receive_each(
    std::shared_ptr<util::UdpSocket> socket, std::function<void(std::string_view bytes, const std::string& peer)> on_datagram) {
    if (!socket || !socket->valid()) co_return std::unexpected(std::string("the udp socket is not bound"));
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        co_return std::unexpected(std::system_category().message(errno));
    // The slot keeps its descriptor for senders; the runtime gets a duplicate of its own.
    int fd = ::dup(socket->fd());
    if (fd < 0) co_return std::unexpected(std::system_category().message(errno));
    udp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    sock.assign(local.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
    // Only a successful assign() hands the duplicate to `sock`, which then closes it on each way
    // out; until then it must be closed by hand.
    if (ec) {
        ::close(fd);
        co_return std::unexpected(ec.message());
    }

    // Every datagram that is ready is read at each wake-up; a datagram longer than the buffer is
    // dropped whole rather than handled cut.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [err] = co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (err) co_return std::unexpected(err.message());
        for (;;) {
            // MSG_DONTWAIT makes this one call non-blocking, so an emptied socket gives EAGAIN and
            // ends the inner loop instead of holding up the thread.
            auto got = util::receive_datagram(sock.native_handle(), buffer, MSG_DONTWAIT);
            if (!got) {
                const int e = got.error();
                if (e == EAGAIN || e == EWOULDBLOCK) break;
                // ICMP errors from earlier sends surface here; they belong to no datagram of ours.
                if (e == ECONNREFUSED || e == ECONNRESET || e == EINTR || e == EHOSTUNREACH || e == ENETUNREACH)
                    continue;
                co_return std::unexpected(std::system_category().message(e));
            }
            if (got->truncated) continue;
            // The bytes are a view of the buffer that the next read overwrites, so the callback
            // must copy what it wants to keep.
            on_datagram(std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size), got->peer);
        }
    }
}

}  // namespace zeri::gb28181::common
