// Pieces shared by the access filters of the three management servers.
#pragma once
#include <string>

#include "net/http.h"

namespace zeri::common {

// The client's address text, "----" when the connection has none.
std::string client_addr_text(const net::Request& req);
// The path as received ("/" when empty) and "?query" when there is one.
std::string request_text(const net::Request& req);

}  // namespace zeri::common
