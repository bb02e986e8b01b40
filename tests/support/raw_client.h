// A plain TCP connection to a test server on loopback, for what curl will not send or do: a
// request written by hand, a reader that stops or closes when the test likes.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeri::test {

class RawClient {
public:
    // `receive_buffer`: a set size, which the kernel does not grow while nothing is read.
    // `receive_timeout`: how long a read waits for bytes.
    explicit RawClient(std::uint16_t port, int receive_buffer = 0,
                       std::chrono::seconds receive_timeout = std::chrono::seconds(5));
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    std::uint16_t local_port() const;
    void send(std::string_view s);
    void finish_sending();
    // What one read brings ("" when the server closed or nothing came in time).
    std::string read_some();
    // Everything until the server closes (or a read times out); `closed` tells which.
    std::string read_all(bool* closed = nullptr);

private:
    int fd_ = -1;
    bool ok_ = false;
};

// This process's descriptor of a TCP connection whose far end is `port` on loopback, -1 when there
// is none: a socket that its owner keeps to itself (a server's end of a test client's connection).
int descriptor_connected_to(std::uint16_t port);

}  // namespace zeri::test
