#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> routes() {
    return {};
}

}  // namespace zeri::rs::app
