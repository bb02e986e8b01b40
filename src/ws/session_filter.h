// Session check of the web console: logs every request, then refuses an API call that carries no
// logged-in session.
#pragma once
#include "net/http.h"

namespace zeri::ws {

net::Middleware SessionFilter();

}  // namespace zeri::ws
