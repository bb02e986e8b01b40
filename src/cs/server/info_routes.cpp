#include "cs/server/callback_routes.h"
#include "cs/server/event.h"
#include "cs/server/os_info.h"

namespace zeri::cs::server {

std::vector<net::Route> info_routes() {
    return {
        {net::GET, "/v1/cs/server/event", event::get},
        {net::GET, "/v1/cs/server/osInfo", os_info::get},
    };
}

}  // namespace zeri::cs::server
