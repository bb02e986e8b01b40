// The gateway's SIP server loop towards devices.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/down/udp_sender.h"

namespace zeri::gb28181::down {

// Receives on GB28181_UDP_SOCKET until the process ends; a failure ends the loop.
runtime::Task<std::expected<void, std::string>> start();

// One datagram from `peer` ("ip:port"): answers it and acts on it. Bytes that are not UTF-8 are
// dropped with a warning, unless they are a MESSAGE whose body is in a declared Chinese encoding.
void handle_datagram(std::string_view bytes, const std::string& peer, const Gateway& g,
                     common::DatagramWarnings& warnings,
                     logger::Repeats::Clock::time_point now = logger::Repeats::Clock::now());

}  // namespace zeri::gb28181::down
