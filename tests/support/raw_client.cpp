#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

namespace zeri::test {

RawClient::RawClient(std::uint16_t port, int receive_buffer, std::chrono::seconds receive_timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Set before connecting, because the TCP window scale is settled in the handshake.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A timeout of 0 means recv waits without limit.
    timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() { ::close(fd_); }

// Tries each descriptor of this process and returns the first whose IPv4 peer has that port, or
// -1. The descriptor still belongs to its owner.
int descriptor_connected_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const auto name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

std::uint16_t RawClient::local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// MSG_NOSIGNAL keeps a closed peer from ending the process with SIGPIPE.
void RawClient::send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

void RawClient::finish_sending() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::read_some() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string RawClient::read_all(bool* closed) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // True only for an orderly close; a timeout or reset gives false.
            if (closed) *closed = n == 0;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace zeri::test
