/*
 * Binds the method and path of each source route to its handler.
 */
#include "cs/source/routes.h"

#include "cs/source/handlers.h"

namespace zeri::cs::source {

std::vector<net::Route> routes() {
    // One path serves PUT, DELETE and GET, told apart by the method alone; the names in braces are
    // the path parameters, while adding has the singular path `source`.
    return {
        {net::POST, "/v1/cs/apps/{app_name}/source", add_source},
        {net::PUT, "/v1/cs/apps/{app_name}/sources/{source_name}", edit_source},
        {net::DELETE, "/v1/cs/apps/{app_name}/sources/{source_name}", delete_source},
        {net::GET, "/v1/cs/apps/{app_name}/sources/{source_name}", get_source_info},
        {net::GET, "/v1/cs/apps/{app_name}/sources", get_source_list},
        {net::POST, "/v1/cs/apps/{app_name}/sources/{source_name}/properties", set_source_property},
    };
}

}  // namespace zeri::cs::source
