#include "gb28181/common/udp_receive.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zeri::gb28181::common {

namespace asio = boost::asio;
using asio::ip::udp;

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
    if (ec) {
        ::close(fd);
        co_return std::unexpected(ec.message());
    }

    std::vector<char> buffer(65535);
    udp::endpoint peer;
    for (;;) {
        auto [err, n] = co_await sock.async_receive_from(asio::buffer(buffer), peer, asio::as_tuple(asio::use_awaitable));
        if (err) {
            // ICMP errors from earlier sends surface here; they belong to no datagram of ours.
            if (err == asio::error::connection_refused || err == asio::error::connection_reset ||
                err == asio::error::message_size || err == asio::error::interrupted)
                continue;
            co_return std::unexpected(err.message());
        }
        on_datagram(std::string_view(buffer.data(), n), fmt::format("{}:{}", peer.address().to_string(), peer.port()));
    }
}

}  // namespace zeri::gb28181::common
