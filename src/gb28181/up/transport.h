// How the cascade sends: one datagram on the cascade socket, and where the superior is.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "gb28181/up/messages.h"

namespace zeri::gb28181::up {

// The superior's configured host resolved now, as "ip:port" (the form a received datagram's
// source is given in); none when it does not resolve.
std::optional<std::string> superior_address(const Cascade& c);

// One datagram to `target` ("ip:port"), logged first when `is_debug`; a failure is dropped.
void send_up(const Cascade& c, std::string_view text, std::string_view target);

// A request of ours: sent to the superior and remembered until its answer comes.
void send_request(const Cascade& c, const common::SipMessage& m);

}  // namespace zeri::gb28181::up
