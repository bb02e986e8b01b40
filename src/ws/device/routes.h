// The console's GB28181 device and channel routes: the two lists and the six actions.
#pragma once
#include <vector>

#include <span>

#include "net/router.h"
#include "ws/relay_rows.h"

namespace zeri::ws::device {
// The forwarder rows, for tests that run them against a scripted REST peer.
std::span<const ws::Route> rows();
std::vector<net::Route> routes();
}  // namespace zeri::ws::device
