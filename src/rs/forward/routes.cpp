#include "rs/forward/handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::forward {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/apps/{app_name}/forward", add::add_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}", edit::edit_forward},
        {net::DELETE, "/v1/apps/{app_name}/forwards/{forward_name}", delete_::delete_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/stop", stop::stop_forward},
        {net::PUT, "/v1/apps/{app_name}/forwards/{forward_name}/start", start::start_forward},
        {net::GET, "/v1/apps/{app_name}/forwards", list::get_forward_list},
        {net::GET, "/v1/apps/{app_name}/forwardInstances", instance_list::get_forward_list},
    };
}

}  // namespace zeri::rs::forward
