// Route rows of the configuration server's forward routes.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::forward {
std::vector<net::Route> routes();
}  // namespace zeri::cs::forward
