// The receive side of the gateway's SIP sockets, on the runtime.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "util/udp_socket.h"

namespace zeri::gb28181::common {

// Hands every datagram and its sender ("ip:port") to `on_datagram` until the socket fails.
runtime::Task<std::expected<void, std::string>> receive_each(
    std::shared_ptr<util::UdpSocket> socket, std::function<void(std::string_view bytes, const std::string& peer)> on_datagram);

}  // namespace zeri::gb28181::common
