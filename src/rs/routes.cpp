#include "rs/routes.h"

#include <vector>

#include "rs/ip_filter.h"

namespace zeri::rs {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = {};
    return table;
}

net::App make_app() {
    net::App app;
    app.middleware.push_back(ip_filter::IpFilter());
    app.router = net::Router(routes());
    return app;
}

}  // namespace zeri::rs
