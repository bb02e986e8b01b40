// Route rows of the configuration server's virtual live channels, plans and setting.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::vlive {
std::vector<net::Route> routes();
}  // namespace zeri::cs::vlive
