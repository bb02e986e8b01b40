#include "ws/routes.h"

#include <vector>

#include "net/static_files.h"
#include "ws/session_filter.h"

namespace zeri::ws {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = {};
    return table;
}

net::App make_app() {
    net::App app;
    app.session = true;
    app.middleware.push_back(SessionFilter());
    app.router = net::Router(routes());
    app.fallback = net::static_files();
    return app;
}

}  // namespace zeri::ws
