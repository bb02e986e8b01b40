// What the GB28181 device and channel routes share: identifiers from the path and the device's
// SIP address from the registry.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace zeri::rs::device {

// The path parameter percent-decoded (GB28181 ids are plain digits either way).
std::string id_param(const net::Request& req, std::string_view key);

// "external_ip:external_port" of a registered device (IPv6 in brackets), whatever its state;
// none when the registry does not hold it. The registry is locked for the look-up only.
std::optional<std::string> device_address(std::string_view device_id);

}  // namespace zeri::rs::device
