/*
 * Carries a stop request from any thread onto the publisher's strand. The request sets an atomic
 * flag and posts the rest, which cancels a timer and closes the watched connection. Pauses and
 * connects race their own work against that timer. The flag is checked before each wait, because
 * the cancel ends only waits already pending.
 */
#include "rtmp/stop_signal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace zeri::rtmp {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

std::expected<net::TcpStream, net::StreamError> stopped_connect() {
    return std::unexpected(net::StreamError{net::StreamError::Kind::Failed, "stopped"});
}

}  // namespace

struct StopSignal::Impl {
    // The timer is built from the strand member, so the strand must stay declared before it.
    explicit Impl(asio::any_io_executor s) : strand(std::move(s)), stopped(strand) {
        stopped.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor strand;
    asio::steady_timer stopped;  // never expires: a request cancels every wait on it
    // Weak, so that watching doesn't keep a connection open once its tasks have let it go.
    std::weak_ptr<SharedConnection> connection;
};

StopSignal::StopSignal(asio::any_io_executor strand) : impl_(std::make_unique<Impl>(std::move(strand))) {}
StopSignal::~StopSignal() = default;

std::shared_ptr<StopSignal> StopSignal::make(asio::any_io_executor strand) {
    return std::shared_ptr<StopSignal>(new StopSignal(std::move(strand)));
}

void StopSignal::request() {
    // Only the first request gets past the exchange, so the cancel and close are posted once.
    if (requested_.exchange(true)) return;
    // The captured pointer keeps the signal alive until the strand has run the handler.
    asio::post(impl_->strand, [self = shared_from_this()] { self->fire(); });
}

void StopSignal::fire() {
    impl_->stopped.cancel();
    // The tasks waiting on the socket get their operations aborted, on this strand.
    if (auto connection = impl_->connection.lock()) connection->stream.close();
}

void StopSignal::watch(std::shared_ptr<SharedConnection> connection) {
    impl_->connection = connection;
    // A request that came before the connection existed closes it now.
    if (connection && requested()) connection->stream.close();
}

asio::awaitable<void> StopSignal::pause(std::chrono::milliseconds duration) {
    // A request arriving just after this check is still seen: its handler is posted to the strand
    // this coroutine occupies, so it runs once the wait has begun.
    if (requested()) co_return;
    // Holds the timers' owner for the whole wait, even if the caller drops its pointer.
    auto keep = shared_from_this();
    asio::steady_timer timer(impl_->strand, duration);
    // The first wait to finish cancels the other, and the group completes when both have ended.
    co_await make_parallel_group(timer.async_wait(asio::deferred), impl_->stopped.async_wait(asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
}

asio::awaitable<std::expected<net::TcpStream, net::StreamError>> StopSignal::connect(std::string host, std::uint16_t port,
                                                                                    std::chrono::milliseconds timeout) {
    using Result = std::expected<net::TcpStream, net::StreamError>;
    if (requested()) co_return stopped_connect();
    auto keep = shared_from_this();
    // The connect is a task of its own so that a request can cancel it; its result is left here.
    auto result = std::make_shared<std::optional<Result>>();
    auto attempt = [](std::string to_host, std::uint16_t to_port, std::chrono::milliseconds within,
                      std::shared_ptr<std::optional<Result>> out) -> asio::awaitable<void> {
        auto r = co_await net::TcpStream::connect(std::move(to_host), to_port, within);
        out->emplace(std::move(r));
    };
    // The group waits for the cancelled side too, so the attempt has finished with the shared
    // result before it is read below.
    co_await make_parallel_group(asio::co_spawn(impl_->strand, attempt(std::move(host), port, timeout, result), asio::deferred),
                                 impl_->stopped.async_wait(asio::deferred))
        .async_wait(wait_for_one(), asio::use_awaitable);
    // A request wins even over a connect that succeeded, and the new stream is then dropped. The
    // result is empty when the attempt was cancelled before it could store one.
    if (requested() || !*result) co_return stopped_connect();
    co_return std::move(**result);
}

}  // namespace zeri::rtmp
