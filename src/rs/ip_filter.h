// Access filter of the REST server: logs every request, then admits or refuses it.
#pragma once
#include "net/http.h"

namespace zeri::rs {

net::Middleware IpFilter();

}  // namespace zeri::rs
