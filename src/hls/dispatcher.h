// The video-on-demand server: one catch-all handler, no filter, no route table.
#pragma once
#include "net/app.h"

namespace zeri::hls {
net::Task<net::Response> index(net::Request& req);
net::App make_app();
}  // namespace zeri::hls
