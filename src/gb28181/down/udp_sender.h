// The gateway's settings as its device-side tasks use them, and the one way they send a datagram.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gb28181/common/registry.h"
#include "gb28181/config/config.h"

namespace zeri::gb28181::down {

// Taken once from `local` of GB28181_CONF by each task that needs it.
struct Gateway {
    std::string sip_host;    // advertised host (external when set)
    std::uint16_t sip_port = 0;
    std::string local_text;  // host:port, for log lines
    std::string media_host;  // announced in the SDP offer
    std::string media_bind_host;
    std::string server_id;
    std::string domain_id;
    std::string password;
    std::string app_name;
    bool is_debug = false;
    bool audio = false;
    bool dump = false;
    std::uint64_t stream_timeout_ms = 4000;
    config::RtmpTarget rtmp;
    std::pair<std::uint16_t, std::uint16_t> port_range;
};

Gateway gateway_of(const config::LocalConfig& local);
// From GB28181_CONF; none while it is unset.
std::optional<Gateway> gateway_settings();

// One datagram on GB28181_UDP_SOCKET to "ip:port" (IPv6 as "[ip]:port"), without waiting: the
// socket is non-blocking and a full send buffer is a failure. Errors: "get udp socket fail", or
// the system's text.
std::expected<void, std::string> send_datagram(std::string_view bytes, std::string_view target);
// The same on another slot (the cascade's socket).
std::expected<void, std::string> send_datagram_on(common::SocketSlot& slot, std::string_view bytes,
                                                  std::string_view target);

// send_datagram with the gateway's log lines: the message when `is_debug`, a failure as a warning.
// Errors: "get udp socket fail", "send udp message fail".
std::expected<void, std::string> send(std::string_view message, std::string_view target, std::string_view local,
                                      bool is_debug);

}  // namespace zeri::gb28181::down
