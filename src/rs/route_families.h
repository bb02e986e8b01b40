// Route rows of the REST server, one family per resource.
#pragma once
#include <vector>

#include "net/router.h"

namespace zeri::rs {
namespace app {
std::vector<net::Route> routes();         // applications and their settings
std::vector<net::Route> report_routes();  // events, status, playback statistics
}  // namespace app
namespace source { std::vector<net::Route> routes(); }
namespace stream { std::vector<net::Route> routes(); }
namespace forward { std::vector<net::Route> routes(); }
namespace nvr { std::vector<net::Route> routes(); }  // recordings and MP4 conversion
namespace server { std::vector<net::Route> routes(); }  // administration, content nodes, recording sync
namespace device { std::vector<net::Route> routes(); }  // GB28181 devices and their channels
namespace vlive { std::vector<net::Route> routes(); }  // broadcast plans, setting and channels
}  // namespace zeri::rs
