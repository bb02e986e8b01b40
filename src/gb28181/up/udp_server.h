// The cascade's SIP server loop towards the superior platform.
#pragma once
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "gb28181/common/udp_receive.h"
#include "gb28181/up/messages.h"

namespace zeri::gb28181::up {

// Receives on GB28181_CASCADE_UDP_SOCKET until the process ends; a failure is logged and ends it.
runtime::Task<void> start();

// One datagram from `peer` ("ip:port"); `superior` is the superior's address as resolved now.
void handle_datagram(std::string_view bytes, const std::string& peer, const std::string& superior, const Cascade& c,
                     common::DatagramWarnings& warnings,
                     logger::Repeats::Clock::time_point now = logger::Repeats::Clock::now());

}  // namespace zeri::gb28181::up
