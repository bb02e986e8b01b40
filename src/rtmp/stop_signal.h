// The end of one publisher, asked for from any thread and carried out on the publisher's own
// strand: its pauses end early and its connection is closed there, never from the asking thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "net/tcp_stream.h"
#include "rtmp/shared_connection.h"

namespace zeri::rtmp {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
    struct Impl;

public:
    // `strand` is the executor every coroutine of the publisher runs on.
    static std::shared_ptr<StopSignal> make(boost::asio::any_io_executor strand);
    ~StopSignal();

    // Any thread, any number of times.
    void request();
    bool requested() const { return requested_.load(); }

    // On the strand: a pause that a request ends at once.
    boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
    // On the strand: a connect that a request abandons (the error text "stopped").
    boost::asio::awaitable<std::expected<net::TcpStream, net::StreamError>> connect(std::string host, std::uint16_t port,
                                                                                   std::chrono::milliseconds timeout);
    // On the strand: the connection a request closes, until the next call (nullptr: none).
    void watch(std::shared_ptr<SharedConnection> connection);

private:
    explicit StopSignal(boost::asio::any_io_executor strand);
    void fire();  // on the strand

    std::atomic<bool> requested_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeri::rtmp
