// The console's source routes: add, edit, delete, list, properties, start, and the delete and
// start batches.
#pragma once
#include <boost/json.hpp>
#include <vector>

#include "net/router.h"
#include "ws/relay_rows.h"

namespace zeri::ws::source {

// The property reply: the body's `data` with `source_name` set to the path's name.
net::Response property_reply(boost::json::value body, const net::Request& req, const ws::Texts& texts);

std::vector<net::Route> routes();

}  // namespace zeri::ws::source
