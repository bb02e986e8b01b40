/*
 * Opens the connection and sends the first handshake bytes before any task shares it, so no mutex
 * is taken here.
 */
#include "rtmp/shared_connection.h"

#include "rtmp/handshake.h"

namespace zeri::rtmp {

boost::asio::awaitable<std::expected<std::shared_ptr<SharedConnection>, net::StreamError>> open_connection(
    std::string host, std::uint16_t port, std::chrono::milliseconds connect_timeout) {
    // One deadline covers both steps: with 5 s allowed, a connect that takes 3 s leaves 2 s for
    // the write.
    const auto deadline = net::TcpStream::Clock::now() + connect_timeout;
    auto stream = co_await net::TcpStream::connect(std::move(host), port, connect_timeout);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    const Buffer c0c1 = make_c0c1();
    auto written = co_await stream->write_all(c0c1, deadline);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::make_shared<SharedConnection>(std::move(*stream));
}

}  // namespace zeri::rtmp
