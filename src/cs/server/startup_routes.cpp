/*
 * Supplies the route table that sends GET /v1/cs/on_startup to the on_startup handler.
 */
#include "cs/server/callback_routes.h"
#include "cs/server/startup.h"

namespace zeri::cs::server {

std::vector<net::Route> startup_routes() {
    return {
        {net::GET, "/v1/cs/on_startup", on_startup},
    };
}

}  // namespace zeri::cs::server
