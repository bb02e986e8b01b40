/*
 * Builds the table that ties the four per-application report paths to their handlers; app_name is
 * the parameter those handlers read.
 */
#include "rs/app/report_handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> report_routes() {
    return {
        {net::GET, "/v1/apps/{app_name}/event", get_event},
        {net::GET, "/v1/apps/{app_name}/eventReport", get_event_report},
        {net::GET, "/v1/apps/{app_name}/status", get_statistic},
        {net::GET, "/v1/apps/{app_name}/playback/statistic", get_playback_statistic},
    };
}

}  // namespace zeri::rs::app
