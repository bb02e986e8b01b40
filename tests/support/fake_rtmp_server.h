// A small RTMP server on 127.0.0.1 for tests: it takes one connection and plays the test's script
// on it, with blocking socket calls on a thread of its own. The script decides how the handshake
// is cut, what is answered, in what chunks, or that nothing is.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtmp/chunk_reader.h"
#include "rtmp/common.h"
#include "support/rtmp_chunks.h"

namespace zeri::test {

class FakeRtmpPeer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWait{5000};

    explicit FakeRtmpPeer(int fd) : fd_(fd) {}
    FakeRtmpPeer(const FakeRtmpPeer&) = delete;
    FakeRtmpPeer& operator=(const FakeRtmpPeer&) = delete;
    ~FakeRtmpPeer();

    // Exactly n bytes, or nullopt when the client closed or nothing came in time.
    std::optional<rtmp::Buffer> read_exact(std::size_t n, std::chrono::milliseconds wait = kWait);
    void send(rtmp::ByteView bytes);
    // The bytes in pieces of the given sizes (the rest as a last piece), pausing between them so
    // that each arrives in a read of its own.
    void send_pieces(rtmp::ByteView bytes, const std::vector<std::size_t>& sizes,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(40));

    // C0 and C1 from the client: C1, or nullopt.
    std::optional<rtmp::Buffer> read_c0c1();
    // S0, S1 (time 1, zeros, random) and S2 (C1 echoed).
    static rtmp::Buffer make_s0s1s2(const rtmp::Buffer& c1);
    const rtmp::Buffer& s1() const { return s1_; }

    // The client's next message (chunks reassembled), or nullopt.
    std::optional<rtmp::Message> next_message(std::chrono::milliseconds wait = kWait);
    // Reads messages until a command of that name; nullopt when it does not come.
    std::optional<rtmp::Message> await_command(std::string_view name, std::chrono::milliseconds wait = kWait);
    // Writes messages through the peer's chunk writer.
    void send_messages(const std::vector<rtmp::Message>& messages);
    // True once the client has closed its side (reading on until then).
    bool wait_closed(std::chrono::milliseconds wait = kWait);
    void close();

    ChunkWriter writer;                  // the server's chunking, 128 at first
    std::vector<rtmp::Message> received;  // every message of the client so far
    rtmp::Buffer c2;                     // what the client sent as C2, once read

    // The server's half of the handshake: C0C1 read, S0 S1 S2 sent (cut as given), C2 read.
    bool handshake(const std::vector<std::size_t>& pieces = {});
    // The whole polite exchange up to the publish confirmation: handshake (cut as given),
    // connect answered, createStream answered, publish confirmed. False when the client strays.
    bool serve_until_publish(const std::vector<std::size_t>& handshake_pieces = {});

private:
    bool fill(Clock::time_point deadline);
    int fd_;
    rtmp::ChunkReader reader_;
    std::deque<rtmp::Message> pending_;
    rtmp::Buffer inbox_;  // raw bytes not yet taken by read_exact
    bool chunked_ = false;  // past C2: bytes go to the chunk reader
    rtmp::Buffer s1_;
};

class FakeRtmpServer {
public:
    using Script = std::function<void(FakeRtmpPeer&)>;

    // Listens at once; the script runs when a client connects, once for each of `connections`
    // clients in turn.
    explicit FakeRtmpServer(Script script, int connections = 1);
    ~FakeRtmpServer();  // waits for the script
    FakeRtmpServer(const FakeRtmpServer&) = delete;
    FakeRtmpServer& operator=(const FakeRtmpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end; false on time-out.
    bool wait_done(std::chrono::milliseconds wait = std::chrono::seconds(20));

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

}  // namespace zeri::test
