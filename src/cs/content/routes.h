// Route rows of the configuration server's content nodes.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::content {
std::vector<net::Route> routes();
}  // namespace zeri::cs::content
