#include "cs/routes.h"

#include <vector>

#include "cs/app/routes.h"
#include "cs/content/routes.h"
#include "cs/forward/routes.h"
#include "cs/source/routes.h"
#include "cs/ip_filter.h"
#include "cs/server/callback_routes.h"
#include "cs/server/routes.h"

namespace zeri::cs {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = [] {
        std::vector<net::Route> t;
        for (auto& r : app::application_routes()) t.push_back(r);
        for (auto& r : app::setting_routes()) t.push_back(r);
        for (auto& r : app::event_routes()) t.push_back(r);
        for (auto& r : source::routes()) t.push_back(r);
        for (auto& r : forward::routes()) t.push_back(r);
        for (auto& r : server::setting_routes()) t.push_back(r);
        for (auto& r : content::routes()) t.push_back(r);
        for (auto& r : server::startup_routes()) t.push_back(r);
        for (auto& r : server::callback_routes()) t.push_back(r);
        for (auto& r : server::info_routes()) t.push_back(r);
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

}  // namespace zeri::cs
