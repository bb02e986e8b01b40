/*
 * Binds each forward route's method and path to its handler; the names in braces must match those
 * the handlers pass to path_name.
 */
#include "rs/forward/handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::forward {

std::vector<net::Route> routes() {
    // Edit and delete share one path and differ by method alone.
    return {
        {net::POST, "/v1/apps/{app_name}/forward", add_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}", edit_forward},
        {net::DELETE, "/v1/apps/{app_name}/forwards/{forward_name}", delete_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/stop", stop_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/start", start_forward},
        {net::GET, "/v1/apps/{app_name}/forwards", get_forward_list},
        {net::GET, "/v1/apps/{app_name}/forwardInstances", get_forward_instance_list},
    };
}

}  // namespace zeri::rs::forward
