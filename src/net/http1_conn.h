// The HTTP/1.1 side of a server connection: requests read, handled and answered in turn.
#pragma once
#include <boost/beast/core/flat_buffer.hpp>

#include "net/h2.h"
#include "net/timed_socket.h"
#include "net/worker.h"

namespace zeri::net {

// Serves requests on `s` (a TimedSocket, or TLS over one: `low`) until the client, a fault or
// a stop ends the connection; `buf` holds what was read already. `idle` is kept true while no
// request is in flight, for a graceful stop. With `head_timer_running`, the head time-out runs
// since the first byte arrived.
template <class Stream>
Task<void> serve_http1(const ConnEnv& env, bool& idle, Stream& s, TimedSocket& low, boost::beast::flat_buffer& buf,
                       const ConnInfo& info, bool head_timer_running);

}  // namespace zeri::net
