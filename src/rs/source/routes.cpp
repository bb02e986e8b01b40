/*
 * Binds the source handlers to their methods and paths. The placeholders are a contract with the
 * handlers, which look up "source_name" and "app_name" by exactly these spellings, so rename both
 * sides together.
 */
#include "rs/route_families.h"
#include "rs/source/handlers.h"

namespace zeri::rs::source {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/apps/{app_name}/source", add_source},
        {net::PUT, "/v1/apps/{app_name}/sources/{source_name}", edit_source},
        {net::DELETE, "/v1/apps/{app_name}/sources/{source_name}", delete_source},
        {net::GET, "/v1/apps/{app_name}/sources", get_source_list},
        {net::GET, "/v1/apps/{app_name}/sources/{source_name}/properties", get},
        {net::POST, "/v1/apps/{app_name}/sources/{source_name}/properties", set},
        {net::PUT, "/v1/apps/{app_name}/sources/{source_name}/start", start_source},
    };
}

}  // namespace zeri::rs::source
