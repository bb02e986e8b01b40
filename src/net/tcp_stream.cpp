/*
 * Connects, reads and writes over TCP from coroutines and reports failures as StreamError values.
 * connect resolves and connects on a fresh Impl, then moves that Impl into the TcpStream it
 * returns. With a deadline, the socket operation and a wait on the Impl's timer run as a parallel
 * group: the first to finish cancels the other, and both results come back together. Setting the
 * timer's expiry cancels a wait already pending on it, so two operations with deadlines must not
 * overlap on one stream.
 */
#include "net/tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zeri::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// Delivers the error code as a value, where use_awaitable alone would throw it. The parallel
// groups do without it, as their first result is the completion order, not an error code.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

StreamError failed(const boost::system::error_code& ec) { return {StreamError::Kind::Failed, ec.message()}; }
StreamError failed(std::string text) { return {StreamError::Kind::Failed, std::move(text)}; }
StreamError timed_out() { return {StreamError::Kind::TimedOut, "deadline has elapsed"}; }
// An operation's failure; on a socket we closed ourselves it is that close, whatever the system said.
StreamError failed_on(const tcp::socket& sock, const boost::system::error_code& ec) {
    if (!sock.is_open()) return {StreamError::Kind::Closed, ec.message()};
    return failed(ec);
}

}  // namespace

struct TcpStream::Impl {
    explicit Impl(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
    tcp::socket sock;
    asio::steady_timer timer;  // one operation at a time races it
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, since unique_ptr needs the full type to destroy it.
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

asio::awaitable<std::expected<TcpStream, StreamError>> TcpStream::connect(std::string host, std::uint16_t port,
                                                                         std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex);
    tcp::resolver resolver(ex);
    // Set once for both stages: with a timeout of 5000 ms, a lookup of 1200 ms leaves 3800 ms for
    // connecting.
    impl->timer.expires_after(timeout);

    auto [resolve_order, resolve_ec, endpoints, resolve_timer_ec] =
        co_await make_parallel_group(resolver.async_resolve(host, std::to_string(port), asio::deferred),
                                     impl->timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Index 1 is the timer; its error code is clear only when it expired, not when its wait was
    // cancelled.
    if (resolve_order[0] == 1 && !resolve_timer_ec) co_return std::unexpected(timed_out());
    if (resolve_ec) co_return std::unexpected(failed(resolve_ec));

    // The timer keeps its expiry: resolving and connecting share the one time-out.
    auto [connect_order, connect_ec, endpoint, connect_timer_ec] =
        co_await make_parallel_group(asio::async_connect(impl->sock, endpoints, asio::deferred),
                                     impl->timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)endpoint;
    if (connect_order[0] == 1 && !connect_timer_ec) co_return std::unexpected(timed_out());
    // Not failed_on: the caller has no stream yet, so a closed socket here would not mean close().
    if (connect_ec) co_return std::unexpected(failed(connect_ec));

    boost::system::error_code ec;
    // Whole messages go out at once; Nagle would hold a small command back for the peer's ACK.
    impl->sock.set_option(tcp::no_delay(true), ec);
    // Writes try the socket first and wait only when its buffer is full.
    impl->sock.non_blocking(true, ec);
    if (ec) co_return std::unexpected(failed(ec));
    co_return TcpStream(std::move(impl));
}

asio::awaitable<std::expected<std::size_t, StreamError>> TcpStream::read_some(std::span<std::uint8_t> buf,
                                                                              Clock::time_point deadline) {
    auto& sock = impl_->sock;
    // buf must not be empty: a read into no space completes with 0, which looks like the end of
    // the stream.
    const auto buffer = asio::buffer(buf.data(), buf.size());
    if (deadline == kNoDeadline) {
        auto [ec, n] = co_await sock.async_read_some(buffer, kUseTuple);
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(failed_on(sock, ec));
        co_return n;
    }
    impl_->timer.expires_at(deadline);
    auto [order, ec, n, timer_ec] =
        co_await make_parallel_group(sock.async_read_some(buffer, asio::deferred),
                                     impl_->timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // Bytes that came in the same instant as the deadline are not thrown away.
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;
    // The cancelled read carries an error of its own, so the completion order is what tells a
    // time-out from a real failure.
    if (order[0] == 1 && !timer_ec) co_return std::unexpected(timed_out());
    co_return std::unexpected(failed_on(sock, ec));
}

asio::awaitable<std::expected<void, StreamError>> TcpStream::write_all(std::span<const std::uint8_t> bytes,
                                                                      Clock::time_point deadline) {
    auto& sock = impl_->sock;
    std::size_t done = 0;
    // An empty span succeeds without touching the socket. On failure some bytes may already have
    // gone out, and their count is not reported.
    while (done < bytes.size()) {
        boost::system::error_code ec;
        const std::size_t n = sock.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
        if (!ec) {
            if (n == 0) co_return std::unexpected(failed("write zero"));
            // Of 10 bytes, a socket that takes 6 leaves done at 6, and the next round offers the
            // remaining 4.
            done += n;
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(failed_on(sock, ec));
        // The deadline matters only once the send buffer is full; bytes the socket takes at once
        // go out even after it has passed.
        if (deadline == kNoDeadline) {
            auto [wait_ec] = co_await sock.async_wait(tcp::socket::wait_write, kUseTuple);
            if (wait_ec) co_return std::unexpected(failed_on(sock, wait_ec));
            continue;
        }
        // A fixed instant, so arming again on a later round does not extend it.
        impl_->timer.expires_at(deadline);
        auto [order, wait_ec, timer_ec] =
            co_await make_parallel_group(sock.async_wait(tcp::socket::wait_write, asio::deferred),
                                         impl_->timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (!wait_ec) continue;
        if (order[0] == 1 && !timer_ec) co_return std::unexpected(timed_out());
        co_return std::unexpected(failed_on(sock, wait_ec));
    }
    co_return std::expected<void, StreamError>{};
}

void TcpStream::shutdown_send() {
    boost::system::error_code ignored;
    impl_->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
    boost::system::error_code ignored;
    // Pending operations end with an error, which failed_on reports as Closed because the socket
    // is no longer open.
    impl_->sock.close(ignored);
}

// False after the stream was moved from, when impl_ is null; the other members need a stream that
// still holds its Impl.
bool TcpStream::is_open() const { return impl_ && impl_->sock.is_open(); }

std::string TcpStream::peer_text() const {
    boost::system::error_code ec;
    const auto ep = impl_->sock.remote_endpoint(ec);
    if (ec) return "";
    // An IPv6 address gets no brackets, so the port is what follows the last colon.
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace zeri::net
