#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> report_routes() {
    return {};
}

}  // namespace zeri::rs::app
