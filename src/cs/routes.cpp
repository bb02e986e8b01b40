/*
 * Joins the route rows of the configuration server's areas into one table and assembles the
 * application from context, IP filter and router.
 */
#include "cs/routes.h"

#include <vector>

#include "cs/app/routes.h"
#include "cs/content/routes.h"
#include "cs/forward/routes.h"
#include "cs/source/routes.h"
#include "cs/ip_filter.h"
#include "cs/server/callback_routes.h"
#include "cs/server/routes.h"
#include "cs/vlive/routes.h"

namespace zeri::cs {

std::span<const net::Route> routes() {
    // Built once, on the first call, and kept until the program ends, so the returned span stays
    // valid; a non-static vector would leave it dangling.
    static const std::vector<net::Route> table = net::join_routes({
        app::application_routes(),
        app::setting_routes(),
        app::event_routes(),
        source::routes(),
        forward::routes(),
        server::setting_routes(),
        content::routes(),
        server::startup_routes(),
        server::callback_routes(),
        server::info_routes(),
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

}  // namespace zeri::cs
