/*
 * Joins the route tables of the console's areas with the routes listed here and assembles the
 * application around them. make_app fills a net::App with the shared context, the session
 * settings, the session filter, a router over routes() and static files as the fallback. The
 * joined table is built on the first call of routes() and lives as long as the program, so the
 * returned span stays valid and later calls reuse it.
 */
#include "ws/routes.h"

#include <vector>

#include "net/static_files.h"
#include "ws/admin/static_file.h"
#include "ws/admin/user.h"
#include "ws/app/player.h"
#include "ws/app/routes.h"
#include "ws/content/routes.h"
#include "ws/device/routes.h"
#include "ws/forward/routes.h"
#include "ws/server/routes.h"
#include "ws/session_filter.h"
#include "ws/source/routes.h"
#include "ws/stream/routes.h"
#include "ws/vod/files.h"
#include "ws/vod/setting.h"
#include "ws/vod/statistic.h"
#include "ws/vlive/routes.h"

namespace zeri::ws {

std::span<const net::Route> routes() {
    static const std::vector<net::Route> table = {
        // session, pages and players
        {net::GET, "/", admin::index},
        {net::GET, "/main", admin::main_page},
        {net::GET, "/resources/text", admin::resources},
        {net::POST, "/user/auth", admin::login},
        {net::GET, "/user", admin::get_user_name},
        {net::GET, "/logout", admin::logout},
        {net::GET, "/tvwall", app::tv_wall},
        {net::GET, "/player/hls/{host}/{port}/{app_name}/{stream_name}", app::get_hls},
        {net::GET, "/player/flv/{host}/{port}/{app_name}/{stream_name}", app::get_flv},
        {net::GET, "/player/shift/{host}/{port}/{app_name}/{stream_name}", app::get_shift},
        {net::GET, "/player/nvr/{host}/{port}/{app_name}/{stream_name}/{start_time}/{end_time}", app::get_nvr},
        {net::GET, "/player/hls/{json_file}", app::get_multi_hls},
        {net::GET, "/player/flv/{json_file}", app::get_multi_flv},
        {net::GET, "/player/shift/{json_file}", app::get_multi_shift},
        {net::GET, "/player/nvr/{json_file}", app::get_multi_nvr},
        // video on demand, handled here
        {net::GET, "/v1/apps/{app_name}/statistic", vod::app_statistic},
        {net::GET, "/v1/server/statistic", vod::server_statistic},
        {net::GET, "/v1/apps/{app_name}/files/{page}", vod::list},
        {net::POST, "/v1/apps/{app_name}/file/detail", vod::detail},
        {net::GET, "/v1/apps/{app_name}/setting/read", vod::read},
        {net::POST, "/v1/apps/{app_name}/setting/save", vod::save},
    };
    // Declared ahead of joined, whose initialiser reads them.
    static const std::vector<net::Route> streams = stream::routes(), sources = source::routes(),
                                         forwards = forward::routes(), devices = device::routes(),
                                         plans = vlive::routes();
    // A local static is initialised once even if several threads make the first call together. It
    // must stay static, or the span returned below would outlive its vector.
    static const std::vector<net::Route> joined = net::join_routes(
        {table, app::routes(), content::routes(), server::routes(), streams, sources, forwards, devices, plans});
    return joined;
}

net::App make_app(std::shared_ptr<const core::Context> context) {
    net::App app;
    app.context = std::move(context);
    app.session = true;
    app.session_max_age = std::chrono::seconds(3600);
    // Reads app.context because the parameter has been moved from. With no context the flag is
    // false instead of a null pointer being followed.
    app.session_secure = app.context && app.context->web_tls;
    app.middleware.push_back(SessionFilter());
    app.router = net::Router(routes());
    app.fallback = net::static_files();
    return app;
}

}  // namespace zeri::ws
