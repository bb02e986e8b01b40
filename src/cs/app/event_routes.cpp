#include "cs/app/event_records.h"
#include "cs/app/routes.h"

namespace zeri::cs::app {

std::vector<net::Route> event_routes() {
    return {
        {net::GET, "/v1/cs/apps/{app_name}/event", event::get},
        {net::GET, "/v1/cs/apps/{app_name}/eventReport", event_report::get},
    };
}

}  // namespace zeri::cs::app
