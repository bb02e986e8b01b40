// The HTTP/2 side of a server connection (prior knowledge on plain TCP, ALPN "h2" on TLS).
#pragma once
#include <string>

#include "net/h2.h"
#include "net/timed_socket.h"
#include "net/worker.h"

namespace zeri::net {

// Serves HTTP/2 on `s` (a TimedSocket, or TLS over one: `low`) until the peer closes, a fault,
// a stop, an idle time past keep-alive or a write stalled past the I/O time-out; `preread`
// holds the bytes already read. Hooks itself into `conn` for the server's stop.
template <class Stream>
Task<void> serve_h2_conn(const ConnEnv& env, ConnHook& conn, Stream& s, TimedSocket& low, std::string preread,
                         const ConnInfo& info);

}  // namespace zeri::net
