// The one TCP connection of a publisher, shared by its tasks: every read and write happens while
// the task holds the connection's mutex, so messages never interleave.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "net/async_mutex.h"
#include "net/tcp_stream.h"
#include "rtmp/common.h"

namespace zeri::rtmp {

struct SharedConnection {
    explicit SharedConnection(net::TcpStream s) : stream(std::move(s)) {}

    net::AsyncMutex mutex;
    net::TcpStream stream;  // used only by the holder of `mutex`
};

// Connects within `connect_timeout` and writes C0+C1 whole; the connection behind its mutex,
// ready for the command task.
boost::asio::awaitable<std::expected<std::shared_ptr<SharedConnection>, net::StreamError>> open_connection(
    std::string host, std::uint16_t port, std::chrono::milliseconds connect_timeout);

}  // namespace zeri::rtmp
