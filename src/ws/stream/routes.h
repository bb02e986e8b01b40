// The console's stream routes: stop, record start and stop, their batches, the joined list and
// the recording search.
#pragma once
#include <string>
#include <vector>

#include "net/router.h"

namespace zeri::ws::stream {

// Recording search against the request's REST root unless the query names another REST server.
net::Task<net::Response> find_recording(net::Request& req);

std::vector<net::Route> routes();

}  // namespace zeri::ws::stream
