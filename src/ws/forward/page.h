// Page numbers from the browser and the paged list reply of the console's event lists.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http.h"
#include "ws/forward/forward.h"

namespace zeri::ws::forward {

// An unsigned 16-bit decimal: one optional leading "+", then digits only, at most 65535.
std::optional<std::uint16_t> parse_page(std::string_view text);

// Shape of the event lists (in forward.cpp, beside the query reader): the body's `list` when it is an array (else none), paged by the
// query's `page` and `count_per_page` (1 and 20 when absent or unreadable).
net::Response paged_events(boost::json::value body, const net::Request& req, const Texts& texts);

}  // namespace zeri::ws::forward
