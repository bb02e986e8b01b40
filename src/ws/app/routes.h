// The console's application routes (forwarded to the REST server).
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::ws::app {
std::vector<net::Route> routes();
}  // namespace zeri::ws::app
