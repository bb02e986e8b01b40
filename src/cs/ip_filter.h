// Access filter of the configuration server: logs every request, then admits or refuses it.
#pragma once
#include "net/http.h"

namespace zeri::cs {

net::Middleware IpFilter();

}  // namespace zeri::cs
