/*
 * Handlers are coroutines, so each call drives one to its end on an io_context of its own; a relay
 * row takes the same path, wrapped in a lambda.
 */
#include "support/relay_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/context.h"

namespace zeri::test {

net::Response run_handler(const relay::Peer& peer, const net::Handler& handler, net::Request& req, std::string root) {
    core::Context context;
    context.*peer.root = std::move(root);
    req.context = &context;
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, handler(req), boost::asio::use_future);
    io.run();
    // Put back before get(), which rethrows the handler's exception: the request must not keep a
    // pointer to the local context.
    req.context = &core::default_context();
    return fut.get();
}

net::Response run_relay(const relay::Peer& peer, const relay::Row& row, net::Request& req, std::string root) {
    return run_handler(peer, [&](net::Request& r) { return relay::run(peer, row, r); }, req, std::move(root));
}

}  // namespace zeri::test
