// PTZ: a DeviceControl MESSAGE nudges the camera; when the device answers it, the same command
// is sent again as STOP.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "gb28181/common/sip.h"

namespace zeri::gb28181::down {

struct DevicePtzInfo {
    std::string target_id;
    std::string target_domain;
    std::string body_device_id;
    std::string sip_ip;
    std::string from_user;
    std::string from_domain;
    std::string command;
    std::uint16_t sip_port = 0;
    std::string target;  // where the command went, once sent
};

// Whether a command sent under this Call-ID still waits for the device's answer (and its STOP).
bool ptz_pending(std::string_view call_id);

// The PTZCmd of a command word ("UP", "DOWN", "LEFT", "RIGHT", "ZOOMIN", "ZOOMOUT", "STOP"), empty otherwise.
std::string_view ptz_cmd(std::string_view command);

// The MESSAGE; every command but STOP is recorded under its Call-ID. Fails when `sip_ip` is not
// an IP address or an id is not 20 digits.
std::expected<common::SipMessage, std::string> make_ptz_message(std::string_view sip_ip, std::uint16_t sip_port,
                                                                std::string_view target_id,
                                                                std::string_view target_domain,
                                                                std::string_view from_user,
                                                                std::string_view from_domain,
                                                                std::string_view body_device_id,
                                                                std::string_view command);

// Sends a PTZ MESSAGE to the device at `target` and notes where it went. Errors: "get udp
// socket fail", "send udp message fail".
std::expected<void, std::string> send_ptz(const common::SipMessage& message, std::string_view target,
                                          std::string_view local, bool is_debug);

// A 200 to a MESSAGE from `peer`: the first one to a recorded command sends its STOP.
void on_ptz_answer(const std::string& call_id, const std::string& peer, std::string_view local, bool is_debug);

}  // namespace zeri::gb28181::down
