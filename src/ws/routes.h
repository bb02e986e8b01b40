// The web console's application: its filter and route table.
#pragma once
#include <span>

#include "net/app.h"

namespace zeri::ws {
std::span<const net::Route> routes();
net::App make_app();
}  // namespace zeri::ws
