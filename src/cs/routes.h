// The configuration server's application: its filter and route table.
#pragma once
#include <memory>
#include <span>

#include "net/app.h"

namespace zeri::cs {
std::span<const net::Route> routes();
// `context` is what start-up settled, handed on to every request (none: the defaults).
net::App make_app(std::shared_ptr<const core::Context> context);
}  // namespace zeri::cs
