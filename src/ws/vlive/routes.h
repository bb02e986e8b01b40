// The console's broadcast plan and broadcast channel routes, each a row for the forwarder.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::ws::vlive {
std::vector<net::Route> routes();
}  // namespace zeri::ws::vlive
