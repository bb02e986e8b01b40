#include "rs/routes.h"

#include <vector>

#include "rs/ip_filter.h"
#include "rs/route_families.h"

namespace zeri::rs {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = [] {
        std::vector<net::Route> t;
        for (auto& r : app::routes()) t.push_back(r);
        for (auto& r : app::report_routes()) t.push_back(r);
        for (auto& r : source::routes()) t.push_back(r);
        for (auto& r : stream::routes()) t.push_back(r);
        for (auto& r : forward::routes()) t.push_back(r);
        return t;
    }();
    return table;
}

net::App make_app() {
    net::App app;
    app.middleware.push_back(ip_filter::IpFilter());
    app.router = net::Router(routes());
    return app;
}

}  // namespace zeri::rs
