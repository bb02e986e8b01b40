/*
 * Pairs the event list and HLS report paths with their GET handlers as one route table.
 */
#include "cs/app/event_records.h"
#include "cs/app/routes.h"

namespace zeri::cs::app {

std::vector<net::Route> event_routes() {
    return {
        {net::GET, "/v1/cs/apps/{app_name}/event", get_event},
        {net::GET, "/v1/cs/apps/{app_name}/eventReport", get_event_report},
    };
}

}  // namespace zeri::cs::app
