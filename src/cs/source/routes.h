// Route rows of the configuration server's source routes.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::source {
std::vector<net::Route> routes();
}  // namespace zeri::cs::source
