#include "ws/routes.h"

#include <vector>

#include "net/static_files.h"
#include "ws/session_filter.h"
#include "ws/vod/files.h"
#include "ws/vod/setting.h"
#include "ws/vod/statistic.h"

namespace zeri::ws {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = {
        // video on demand, handled here
        {net::GET, "/v1/apps/{app_name}/statistic", vod::app_statistic},
        {net::GET, "/v1/server/statistic", vod::server_statistic},
        {net::GET, "/v1/apps/{app_name}/files/{page}", vod::list},
        {net::POST, "/v1/apps/{app_name}/file/detail", vod::detail},
        {net::GET, "/v1/apps/{app_name}/setting/read", vod::read},
        {net::POST, "/v1/apps/{app_name}/setting/save", vod::save},
    };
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
