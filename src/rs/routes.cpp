/*
 * Joins the route families into one table and builds the application around it, with the IP filter
 * as middleware.
 */
#include "rs/routes.h"

#include <vector>

#include "rs/ip_filter.h"
#include "rs/route_families.h"

namespace zeri::rs {

std::span<const net::Route> routes() {
    // Built on the first call and kept until the process ends, so the returned span stays valid.
    static const std::vector<net::Route> table = net::join_routes({
        app::routes(),
        app::report_routes(),
        source::routes(),
        stream::routes(),
        forward::routes(),
        nvr::routes(),
        server::routes(),
        device::routes(),
        vlive::routes(),
    });
    return table;
}

net::App make_app(std::shared_ptr<const core::Context> context) {
    net::App app;
    app.context = std::move(context);
    app.middleware.push_back(IpFilter());
    app.router = net::Router(routes());
    return app;
}

}  // namespace zeri::rs
