// A bound UDP socket as a plain descriptor: the event receiver blocks on it, the GB28181 loops
// hand it to the runtime.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace zeri::util {

class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}

    // Binds a blocking socket on host:port; `host` is an address or a name that resolves.
    // The error is the system's text ("Address already in use").
    static std::expected<UdpSocket, std::string> bind(std::string_view host, std::uint16_t port);

    std::expected<void, std::string> set_nonblocking();
    bool valid() const noexcept { return static_cast<bool>(fd_); }
    int fd() const noexcept { return fd_.get(); }
    // The bound port (0 when unknown).
    std::uint16_t local_port() const;
    int release() noexcept { return fd_.release(); }

private:
    Fd fd_;
};

// One datagram read from `fd` into `buffer` (recvmsg with `flags`), with its sender as "ip:port"
// (an IPv4-mapped IPv6 sender shown as IPv4). A datagram longer than the buffer comes back
// `truncated`: its callers drop it whole rather than handle it cut. The error is errno.
struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    std::string peer;
    // When the kernel received it, on a socket that asks for it (SO_TIMESTAMPNS).
    std::optional<std::chrono::system_clock::time_point> received;
};
std::expected<Datagram, int> receive_datagram(int fd, std::span<std::uint8_t> buffer, int flags);

}  // namespace zeri::util
