#include "cs/server/callback_routes.h"

namespace zeri::cs::server {

std::vector<net::Route> callback_routes() {
    return {};
}

}  // namespace zeri::cs::server
