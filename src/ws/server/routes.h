// The console's server administration routes.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::ws::server {
std::vector<net::Route> routes();
}  // namespace zeri::ws::server
