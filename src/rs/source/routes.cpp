#include "rs/route_families.h"
#include "rs/source/handlers.h"

namespace zeri::rs::source {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/apps/{app_name}/source", add::add_source},
        {net::PUT, "/v1/apps/{app_name}/sources/{source_name}", edit::edit_source},
        {net::DELETE, "/v1/apps/{app_name}/sources/{source_name}", delete_::delete_source},
        {net::GET, "/v1/apps/{app_name}/sources", list::get_source_list},
        {net::GET, "/v1/apps/{app_name}/sources/{source_name}/properties", get_source_property::get},
        {net::POST, "/v1/apps/{app_name}/sources/{source_name}/properties", set_source_property::set},
        {net::PUT, "/v1/apps/{app_name}/sources/{source_name}/start", start::start_source},
    };
}

}  // namespace zeri::rs::source
