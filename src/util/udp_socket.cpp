/*
 * Opens UDP sockets and reads datagrams from them together with the sender and the kernel's
 * receive time. UdpSocket::bind() tries the resolved addresses in turn and returns the first
 * socket that binds, which blocks until set_nonblocking() is called. receive_datagram() takes a
 * bare descriptor, so it also serves one given away through release(). Failures come back as
 * values: text from bind() and set_nonblocking(), an errno number from receive_datagram().
 */
#include "util/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace zeri::util {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

// Port 0 lets the kernel choose a free port, which local_port() then reports. If no address works,
// the error is that of the last one tried.
std::expected<UdpSocket, std::string> UdpSocket::bind(std::string_view host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string host_text(host);
    const std::string port_text = std::to_string(port);
    // getaddrinfo reports through its return value; errno holds the cause only for EAI_SYSTEM.
    if (int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0)
        return std::unexpected(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));

    std::string last_error = "no address to bind";
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UdpSocket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!sock.valid()) {
            last_error = errno_text(errno);
            continue;
        }
        if (::bind(sock.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
            last_error = errno_text(errno);
            continue;
        }
        ::freeaddrinfo(found);
        return sock;
    }
    ::freeaddrinfo(found);
    return std::unexpected(std::move(last_error));
}

std::expected<void, std::string> UdpSocket::set_nonblocking() {
    int flags = ::fcntl(fd_.get(), F_GETFL, 0);
    // The current flags are read first because F_SETFL sets them as a whole; writing O_NONBLOCK
    // alone would clear the others.
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(errno_text(errno));
    return {};
}

std::uint16_t UdpSocket::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return 0;
}

std::expected<Datagram, int> receive_datagram(int fd, std::span<std::uint8_t> buffer, int flags) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one timespec message, aligned because the CMSG macros read cmsghdr structures in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0) return std::unexpected(errno);
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    // A datagram that just fills the buffer and one that was cut can give the same n, so the flag
    // decides.
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        // Copied out, since CMSG_DATA need not be aligned for a timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        d.received = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    }
    char ip[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (from.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        port = ntohs(a->sin_port);
    } else if (from.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
        // A dual-stack socket sees an IPv4 sender as an IPv6 address whose last four bytes, from
        // index 12, are the IPv4 one.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
        port = ntohs(a->sin6_port);
    }
    // IPv6 text gets no brackets, so the port is what follows the last colon. A sender of another
    // family gives ":0".
    d.peer = std::string(ip) + ":" + std::to_string(port);
    return d;
}

}  // namespace zeri::util
