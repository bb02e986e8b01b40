#include "rs/route_families.h"

namespace zeri::rs::forward {

std::vector<net::Route> routes() {
    return {};
}

}  // namespace zeri::rs::forward
