// The console's broadcast plan and broadcast channel routes, each a row for the forwarder.
#pragma once
#include <vector>

#include <span>

#include "net/router.h"
#include "ws/relay_rows.h"

namespace zeri::ws::vlive {
// The forwarder rows, for tests that run them against a scripted REST peer.
std::span<const ws::Route> rows();
std::vector<net::Route> routes();
}  // namespace zeri::ws::vlive
