// The console's GB28181 device and channel routes: the two lists and the six actions.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::ws::device {
std::vector<net::Route> routes();
}  // namespace zeri::ws::device
