// The console's content routes: content nodes (forwarded) and the content file manager (local).
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::ws::content {
std::vector<net::Route> routes();
}  // namespace zeri::ws::content
