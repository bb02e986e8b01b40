// What the server's connections share with their worker and the server: the app, the stop
// hooks, the settings. Only the server's own files include this.
#pragma once
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <thread>

#include "net/app.h"
#include "net/server.h"

namespace zeri::net {

// Awaited operations hand back their error code instead of throwing it.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Replies go out in pieces of this size, each under the I/O time-out.
inline constexpr std::size_t kWriteChunk = 64 * 1024;

// One live connection as its worker sees it, for stop().
struct ConnHook {
    // force: close now. Otherwise close only when no request is in flight.
    std::function<void(bool force)> on_stop;
};

// on_stop handlers refer to locals of a connection's frames; dropped when those frames end.
struct Unhook {
    ConnHook& c;
    ~Unhook() { c.on_stop = [](bool) {}; }
};

struct Worker {
    // Declared before the context: coroutine frames destroyed with the context still use them.
    std::optional<App> app;
    std::list<ConnHook*> conns;
    bool stopping = false;
    boost::asio::io_context ctx{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
};

// What the code of one connection needs of its worker and server.
struct ConnEnv {
    Worker& worker;
    const ServerSettings& settings;
    const std::atomic<bool>& server_stopping;  // set by stop() at once, before the workers hear of it

    // No new request is taken once this holds.
    bool stopping() const { return worker.stopping || server_stopping; }
};

}  // namespace zeri::net
