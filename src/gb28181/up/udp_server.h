// The cascade's SIP server loop towards the superior platform.
#pragma once
#include "core/runtime.h"

namespace zeri::gb28181::up {

// Receives on GB28181_CASCADE_UDP_SOCKET until the process ends; a failure is logged and ends it.
runtime::Task<void> start();

}  // namespace zeri::gb28181::up
