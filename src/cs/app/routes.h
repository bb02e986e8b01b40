// Route rows of the configuration server's application routes, one function per family.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::cs::app {
std::vector<net::Route> application_routes();  // create, delete, read, list
std::vector<net::Route> setting_routes();      // the six settings
std::vector<net::Route> event_routes();        // event query and HLS report
}  // namespace zeri::cs::app
