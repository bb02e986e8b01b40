// Runtime helpers: the main runtime, periodic tasks, spawning and the fault boundary.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace boost::asio { class io_context; }

namespace zeri::core {

// Cores this process may run on (its CPU affinity), at least 1: thread pools sized by the whole
// machine only contend when the process is pinned to a few cores.
unsigned usable_cores();

// Threads of a pool left at its default size (the main runtime, each HTTP server's workers): the
// usable cores, or ZERI_WORKER_THREADS (1 to 1024) when set. Every pool thread costs memory and
// start time whether it is busy or not; the tests start many processes that are mostly idle.
unsigned default_threads();

// An internal fault with its source location. `constant` is false when the message was
// composed at run time; the panic record then says "Unknown" (the fixed panic format).
struct Panic : std::runtime_error {
    Panic(const char* constant_message, std::source_location where = std::source_location::current());
    Panic(std::string composed_message, std::source_location where = std::source_location::current());
    std::source_location where;
    bool constant;
};

// Logs one fault as "Panic occurred at <file>:<line> - <message>" (target zeri::logger, ERROR).
// A Panic carries its own location; any other exception is reported at `boundary` as "Unknown".
// Never throws.
void report_panic(std::exception_ptr e, std::source_location boundary = std::source_location::current());

// Last resort: std::terminate reports the fault, then aborts. Start-up installs it once logging is up.
void install_panic_hook();

}  // namespace zeri::core

// Throws a Panic with a constant text (a string literal) at the caller's location.
#define ZPANIC(text) throw ::zeri::core::Panic("" text)

namespace zeri::core {

template <class T>
using Task = boost::asio::awaitable<T>;

// The main multi-threaded runtime (one io_context, one thread per core once started).
boost::asio::io_context& main_context();
void start_main_threads(unsigned count = 0);  // 0: hardware concurrency
void stop_main();
// Runs `ctx` until it has no work; a handler that throws is reported and the loop goes on.
void run_guarded(boost::asio::io_context& ctx);

// Suspends the calling coroutine for `d` on its own executor.
Task<void> sleep_for(std::chrono::milliseconds d);

// Spawns a coroutine on `ex`; a fault ends that task only and is reported.
void spawn(const boost::asio::any_io_executor& ex, std::function<Task<void>()> fn,
           std::source_location where = std::source_location::current());
// Spawns on the main runtime.
void spawn(std::function<Task<void>()> fn, std::source_location where = std::source_location::current());
// Spawns on the executor of the calling coroutine (a handler's worker).
Task<void> spawn_here(std::function<Task<void>()> fn, std::source_location where = std::source_location::current());

// Periodic task on the main runtime: first run at `first_tick` (now when nullopt), then every
// `period`; a missed tick is skipped, not made up. A fault in one run is reported and the task goes on.
void every(std::chrono::milliseconds period, std::optional<std::chrono::system_clock::time_point> first_tick,
           std::function<Task<void>()> fn, std::source_location where = std::source_location::current());
void every(const boost::asio::any_io_executor& ex, std::chrono::milliseconds period,
           std::optional<std::chrono::system_clock::time_point> first_tick, std::function<Task<void>()> fn,
           std::source_location where = std::source_location::current());

// Next local midnight after now (or after `after`); DST days are 23 or 25 hours long.
std::chrono::system_clock::time_point next_local_midnight();
std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point after);

}  // namespace zeri::core

// Call sites name the runtime helpers runtime::...; they live in core.
namespace zeri {
namespace runtime = core;
}
