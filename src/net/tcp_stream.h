// An outgoing TCP connection for coroutines, with a deadline on every operation. No Asio
// internals in here: the socket sits behind the pointer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zeri::net {

struct StreamError {
    // Closed: the stream was closed on our side (close()) before or while the operation ran,
    // which is how a stop ends a publisher: the caller's own doing, not a fault of the peer.
    enum class Kind { TimedOut, Failed, Closed };
    Kind kind = Kind::Failed;
    std::string text;  // the system's error text; "deadline has elapsed" for a time-out

    bool timed_out() const { return kind == Kind::TimedOut; }
    bool closed_here() const { return kind == Kind::Closed; }
};

class TcpStream {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    // Resolves `host` (a name or an address) and connects to the first of its addresses that
    // accepts, all within `timeout`. The stream lives on the calling coroutine's executor.
    static boost::asio::awaitable<std::expected<TcpStream, StreamError>> connect(std::string host, std::uint16_t port,
                                                                                std::chrono::milliseconds timeout);

    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    ~TcpStream();

    // The bytes read into `buf`, at least one; 0 when the peer has closed its sending side.
    boost::asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> buf,
                                                                             Clock::time_point deadline = kNoDeadline);
    // Writes every byte, however many writes that takes; a write that takes nothing is the error
    // "write zero".
    boost::asio::awaitable<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> bytes,
                                                                      Clock::time_point deadline = kNoDeadline);

    // Ends our sending side (the peer reads the end of the stream); reading goes on.
    void shutdown_send();
    void close();
    bool is_open() const;
    // "address:port" of the peer, "" when unknown.
    std::string peer_text() const;

private:
    struct Impl;
    explicit TcpStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zeri::net
