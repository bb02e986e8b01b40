// Route rows of the configuration server's server-wide settings.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::server {
std::vector<net::Route> setting_routes();
}  // namespace zeri::cs::server
