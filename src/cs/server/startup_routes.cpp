#include "cs/server/callback_routes.h"

namespace zeri::cs::server {

std::vector<net::Route> startup_routes() {
    return {};
}

}  // namespace zeri::cs::server
