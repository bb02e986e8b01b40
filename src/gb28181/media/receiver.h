// The receiver of one invited channel: binds its media port, keeps the RTP packets of the
// expected SSRC from the first address that sends them, cuts the payloads into program-stream
// packs and hands each to the demultiplexer. It runs on a thread of its own (reads block), never
// on the runtime's workers.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/runtime.h"
#include "net/latch.h"

namespace zeri::media {
class MediaSession;
}

namespace zeri::gb28181::media {

// What the receiver asks of the SIP side, which owns the invitations and the channels.
struct SessionHooks {
    // Whether the invitation with this Call-ID is still open.
    std::function<bool(const std::string& call_id)> invited;
    // The channel's start_state: "START" while a receiver runs for it, "NOTSTART" after.
    std::function<void(const std::string& device_id, const std::string& channel_id, std::string_view state)>
        set_start_state;
};

struct ReceiverOptions {
    std::string bind_host;
    std::string ssrc;  // decimal, as in the invitation's y= line
    std::string device_id;
    std::string channel_id;
    std::string call_id;
    std::uint64_t stream_timeout_ms = 4000;
    std::uint16_t port = 0;
    bool dump = false;
    bool video = true;
    bool audio = false;
    std::filesystem::path dump_dir = "logs";
    // Where the packs go; a receiver launched without one makes its own.
    std::shared_ptr<::zeri::media::MediaSession> session;
};

inline constexpr std::string_view kBindFailed = "bind udp socket fail";

// A running receiver. Dropping the handle does not stop it.
class Receiver {
public:
    // Leaves the loop at its next wake-up (within a fraction of a second).
    void stop() { stop_.store(true); }
    bool ended() const { return ended_.is_open(); }
    // Ends once the receiver has freed its port.
    boost::asio::awaitable<void> wait() const { return ended_.wait(); }
    std::uint16_t port() const { return port_; }

private:
    friend struct ReceiverAccess;
    std::atomic<bool> stop_{false};
    net::Latch ended_;
    std::uint16_t port_ = 0;
};

// Binds the port and starts the receive thread, which calls `on_end` (on that thread) when it
// has freed the port. An error (bind, an SSRC or an identifier that does not read) frees the
// reserved port and starts nothing.
std::expected<std::shared_ptr<Receiver>, std::string> launch(ReceiverOptions options, SessionHooks hooks,
                                                             std::function<void()> on_end = {});

// The same as a task that ends when the receiver has ended, without holding a runtime thread.
runtime::Task<std::expected<void, std::string>> start(ReceiverOptions options, SessionHooks hooks);

}  // namespace zeri::gb28181::media
