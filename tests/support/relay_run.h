// Runs one relay row to its end against a test's own peer, as a server's application would with
// the start-up context naming that peer.
#pragma once
#include <string>

#include "common/relay.h"
#include "net/http.h"

namespace zeri::test {

// `root` ("http://host:port/") stands as the peer's root in the request's context for the call;
// the request is left with the default context.
net::Response run_relay(const relay::Peer& peer, const relay::Row& row, net::Request& req, std::string root);
// The same for a route's handler that calls the peer itself.
net::Response run_handler(const relay::Peer& peer, const net::Handler& handler, net::Request& req, std::string root);

}  // namespace zeri::test
