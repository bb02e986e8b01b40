// The publisher loop of one invited device stream: connects to the engine's RTMP ingest, runs the
// command task and the media task on the connection, and connects again after a broken
// connection for as long as the session lives. It ends when the device's media stops (the
// senders time out) or the session ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zeri::rtmp {

struct DevicePush {
    std::string gb_session_id;  // the invitation's Call-ID, for the log lines
    std::string session_key;    // device id + "_" + channel id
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

boost::asio::awaitable<void> start_push(DevicePush push);

}  // namespace zeri::rtmp
