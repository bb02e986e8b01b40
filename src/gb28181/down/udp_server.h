// The gateway's SIP server loop towards devices.
#pragma once
#include <expected>
#include <string>

#include "core/runtime.h"

namespace zeri::gb28181::down {

// Receives on GB28181_UDP_SOCKET until the process ends; a failure ends the loop.
runtime::Task<std::expected<void, std::string>> start();

}  // namespace zeri::gb28181::down
