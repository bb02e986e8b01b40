#include "rs/app/report_handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> report_routes() {
    return {
        {net::GET, "/v1/apps/{app_name}/event", event::get},
        {net::GET, "/v1/apps/{app_name}/eventReport", event_report::get},
        {net::GET, "/v1/apps/{app_name}/status", statistic::get},
        {net::GET, "/v1/apps/{app_name}/playback/statistic", get_playback_statistic::get},
    };
}

}  // namespace zeri::rs::app
