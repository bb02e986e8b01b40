// Route rows of the engine callbacks and the server-wide queries of the configuration server.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::server {
std::vector<net::Route> startup_routes();   // engine start-up feed
std::vector<net::Route> callback_routes();  // publish and playback authorisation
std::vector<net::Route> info_routes();      // server events, host information
}  // namespace zeri::cs::server
