/*
 * Builds the table that ties the HTTP methods and paths for creating, deleting, reading and
 * listing applications to handlers.
 */
#include "cs/app/records.h"
#include "cs/app/routes.h"

namespace zeri::cs::app {

std::vector<net::Route> application_routes() {
    return {
        {net::POST, "/v1/cs/app", add_app},
        {net::DELETE, "/v1/cs/apps/{app_name}", delete_app},
        {net::GET, "/v1/cs/apps/{app_name}", get_app_info},
        {net::GET, "/v1/cs/apps", get_app_list},
    };
}

}  // namespace zeri::cs::app
