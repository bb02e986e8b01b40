// The publisher loop of one invited device stream: connects to the engine's RTMP ingest, runs the
// command task and the media task on the connection, and connects again after a broken
// connection for as long as the session lives. It ends when the device's media stops (the
// senders time out), the session ends, or it is told to stop.
//
// Every step of one publisher (connect, reply reading, sending, the wait before a reconnect, the
// stop) runs on a strand of its own: the runtime's threads never run two of them at once.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zeri::media {
class MediaSession;
}
namespace zeri::net {
class Latch;
}

namespace zeri::rtmp {

class StopSignal;

struct DevicePush {
    std::string gb_session_id;  // the invitation's Call-ID, for the log lines
    // What the senders take; its key is device id + "_" + channel id.
    std::shared_ptr<media::MediaSession> media;
    std::string host = "127.0.0.1";
    std::uint16_t port = 1935;
    std::string app;
    std::string stream_name;  // the gateway passes the session key
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds reconnect_interval{2000};
    std::chrono::milliseconds stream_timeout{4000};
    bool video = true;
    bool audio = false;
    // Whether the device session still lives; the loop stops (also while it retries) once not.
    std::function<bool()> alive;
};

// A running publisher. The handle may be dropped: the loop keeps what it needs alive itself.
class DevicePublisher {
public:
    // Starts the loop on a new strand of `ex`.
    static std::shared_ptr<DevicePublisher> start(DevicePush push, const boost::asio::any_io_executor& ex);

    // From any thread: the loop closes its connection and ends, on its own strand.
    void stop();
    bool ended() const;
    // Ends once the loop has ended and its connection is closed.
    boost::asio::awaitable<void> wait() const;

private:
    DevicePublisher() = default;
    std::shared_ptr<StopSignal> stop_;
    std::shared_ptr<media::MediaSession> media_;
    std::shared_ptr<net::Latch> ended_;
};

// Runs a publisher to its end (on a strand of the caller's executor).
boost::asio::awaitable<void> start_push(DevicePush push);

}  // namespace zeri::rtmp
