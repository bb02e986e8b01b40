// Session check of the web console: logs every request, then refuses an API call that carries no
// logged-in session, or that would change something and comes from a page of another origin.
#pragma once
#include <string_view>

#include "net/http.h"

namespace zeri::ws {

net::Middleware SessionFilter();

// True when the Origin header names the same host and port as the Host header (default ports by
// scheme: the request's is https when `tls`). "null" and other schemes are never the same.
bool same_origin(std::string_view origin, std::string_view host, bool tls);

}  // namespace zeri::ws
