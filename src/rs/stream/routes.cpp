#include "rs/route_families.h"

namespace zeri::rs::stream {

std::vector<net::Route> routes() {
    return {};
}

}  // namespace zeri::rs::stream
