// The REST server's application: its filter and route table.
#pragma once
#include <span>

#include "net/app.h"

namespace zeri::rs {
std::span<const net::Route> routes();
net::App make_app();
}  // namespace zeri::rs
