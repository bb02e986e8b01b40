/*
 * Pairs two GET paths with their handlers and returns them as a new list per call.
 */
#include "cs/server/callback_routes.h"
#include "cs/server/event.h"
#include "cs/server/os_info.h"

namespace zeri::cs::server {

std::vector<net::Route> info_routes() {
    return {
        {net::GET, "/v1/cs/server/event", get_event},
        {net::GET, "/v1/cs/server/osInfo", get_os_info},
    };
}

}  // namespace zeri::cs::server
