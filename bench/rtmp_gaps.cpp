// An RTMP peer for bench/vlive_start_gaps.sh: takes every publish on 127.0.0.1:<port>, each
// connection on a thread of its own, and writes a line as each media message arrives,
// "<stream> <ms>", and "<stream> closed <ms>" once its publisher has closed, in milliseconds of
// the monotonic clock (Python's time.monotonic() reads the same clock).
//   bench_rtmp_gaps <port> <out file>
// Runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "rtmp/amf0.h"
#include "support/fake_rtmp_server.h"

using namespace zeri;

namespace {

std::mutex out_mu;
std::FILE* out = nullptr;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void line(const std::string& stream, const char* what) {
    const double at = now_ms();
    std::lock_guard lock(out_mu);
    std::fprintf(out, "%s %s%.1f\n", stream.c_str(), what, at);
    std::fflush(out);
}

// The stream name of the publish command: "publish", transaction, null, name.
std::string published_name(const test::FakeRtmpPeer& peer) {
    for (const auto& m : peer.received) {
        if (m.type != 20) continue;
        auto values = rtmp::decode_amf0(m.body);
        if (values && values->size() >= 4 && (*values)[0].text == "publish") return (*values)[3].text;
    }
    return "unknown";
}

void serve(int fd) {
    test::FakeRtmpPeer peer(fd);
    if (!peer.serve_until_publish(std::vector<std::size_t>{})) return;
    const std::string name = published_name(peer);
    while (auto m = peer.next_message(std::chrono::hours(24))) {
        if (m->type == 8 || m->type == 9) line(name, "");
        peer.received.clear();
    }
    line(name, "closed ");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <out file>\n", argv[0]);
        return 2;
    }
    out = std::fopen(argv[2], "w");
    if (!out) return 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[1])));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 256) != 0) {
        std::perror("bench_rtmp_gaps");
        return 1;
    }
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
