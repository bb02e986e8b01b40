/*
 * Binds the forward paths to their handlers. The placeholders must match the names that the
 * handlers pass to name_param; a new forward's name comes in the body instead.
 */
#include "cs/forward/routes.h"

#include "cs/forward/handlers.h"

namespace zeri::cs::forward {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/cs/apps/{app_name}/forward", add_forward},
        {net::PUT, "/v1/cs/apps/{app_name}/forwards/{forward_name}", edit_forward},
        {net::DELETE, "/v1/cs/apps/{app_name}/forwards/{forward_name}", delete_forward},
        {net::GET, "/v1/cs/apps/{app_name}/forwards", get_forward_list},
        {net::GET, "/v1/cs/apps/{app_name}/forwards/{forward_name}", get_forward_info},
    };
}

}  // namespace zeri::cs::forward
