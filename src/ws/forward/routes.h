// The console's forward routes: create and change (body rebuilt per protocol), delete, start,
// stop, and the joined list.
#pragma once
#include <boost/json.hpp>
#include <expected>
#include <string_view>
#include <vector>

#include "net/router.h"

namespace zeri::ws::forward {

// The body sent to the REST server: the recognised properties of the forward's protocol, in their
// order; or the 400 text. `path_name` set: a change, named by the path.
std::expected<boost::json::value, std::string_view> rebuild_forward(const boost::json::value& body,
                                                                    const std::string* path_name);

std::vector<net::Route> routes();

}  // namespace zeri::ws::forward
