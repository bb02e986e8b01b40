#include "rs/route_families.h"

namespace zeri::rs::source {

std::vector<net::Route> routes() {
    return {};
}

}  // namespace zeri::rs::source
