// A bound UDP socket as a plain descriptor: the event receiver blocks on it, the GB28181 loops
// hand it to the runtime.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zeri::util {

class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // Binds a blocking socket on host:port; `host` is an address or a name that resolves.
    // The error is the system's text ("Address already in use").
    static std::expected<UdpSocket, std::string> bind(std::string_view host, std::uint16_t port);

    std::expected<void, std::string> set_nonblocking();
    bool valid() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // The bound port (0 when unknown).
    std::uint16_t local_port() const;
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace zeri::util
