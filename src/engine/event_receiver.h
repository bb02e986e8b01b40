// The engine's event datagrams, filed as one line each below event/<app>/<stream>/<day>/.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "logger/repeats.h"
#include "util/udp_socket.h"

namespace zeri::engine {

// Blocking UDP socket on 0.0.0.0:<port>; the error is the system's text.
std::expected<util::UdpSocket, std::string> bind_event_socket(std::uint16_t port);

// Starts the receiver on a detached thread of its own and returns at once.
void run_udp_server(util::UdpSocket socket, std::filesystem::path event_root = "event");

enum class EventOutcome {
    Stored,   // one line appended
    Ignored,  // empty datagram
    Dropped,  // not an event (not UTF-8, not JSON, no text category), silently
    Refused,  // a name that would leave its directory; warned
    Failed,   // directory, file or write failure (a warning for directory and write failures)
};

// The warnings a sender can repeat with every datagram, each logged once and then counted.
struct EventWarnings {
    logger::Repeats bad_name{"drop the event with an invalid name"};
    logger::Repeats bad_time{"drop the event with a timestamp out of range"};
    logger::Repeats not_stored{"an event that can not be stored"};
    // The counts left out that are due.
    void report_left_out(logger::Repeats::Clock::time_point now);
};

// Files one datagram below `event_root` (the receiver passes "event").
EventOutcome handle_event_datagram(std::string_view bytes, const std::filesystem::path& event_root,
                                   EventWarnings& warnings,
                                   logger::Repeats::Clock::time_point now = logger::Repeats::Clock::now());

// Local calendar day "YYYYMMDD" of `timestamp_ms`; empty when the date cannot be represented.
std::string event_day_name(std::uint64_t timestamp_ms);

}  // namespace zeri::engine
