// Access filter of the web console: logs every request, then admits or refuses it.
#pragma once
#include "net/http.h"

namespace zeri::ws::ip_filter {

net::Middleware IpFilter();

}  // namespace zeri::ws::ip_filter
