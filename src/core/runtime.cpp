/*
 * Runs the process's coroutines on one io_context and turns faults into log records.
 * start_main_threads puts worker threads into run_guarded, and spawn and every hand coroutines to
 * launch, whose completion handler passes an escaped exception to report_panic. Repeating work
 * goes through tick_loop, which reports a failed run itself so that the loop survives it. The
 * threads and the work guard sit in one shared state behind a mutex, and stop_main empties that
 * state so the runtime can be started again.
 */
#include "core/runtime.h"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/log.h"

namespace asio = boost::asio;

namespace zeri::core {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        // An affinity call that fails or yields an empty set falls through to the hardware count,
        // which may itself be 0, hence the floor of 1.
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned default_threads() {
    if (const char* set = std::getenv("ZERI_WORKER_THREADS")) {
        unsigned n = 0;
        const char* end = set + std::strlen(set);
        auto [at, ec] = std::from_chars(set, end, n);
        // The whole text has to be a number: "8" gives 8, while "8x", "-1", an empty value, "0"
        // and "4096" fall back to the usable cores.
        if (ec == std::errc() && at == end && n >= 1 && n <= 1024) return n;
    }
    return usable_cores();
}

namespace {

constexpr std::string_view kPanicTarget = "zeri::logger";

// Source paths are reported relative to the source tree, which is where this file sits two levels down.
std::string_view display_file(const char* file) {
    // Worked out once from this file's own compiled path: "/build/src/core/runtime.cpp" leaves the
    // root "/build/", so "/build/src/a.cpp" is shown as "src/a.cpp". An empty root leaves paths as
    // they are.
    static const std::string_view root = [] {
        std::string_view self = std::source_location::current().file_name();
        constexpr std::string_view own = "src/core/runtime.cpp";
        return self.ends_with(own) ? self.substr(0, self.size() - own.size()) : std::string_view{};
    }();
    std::string_view f = file ? file : "";
    if (!root.empty() && f.starts_with(root)) f.remove_prefix(root.size());
    return f;
}

[[noreturn]] void on_terminate() {
    // With no exception in flight the pointer is null, and report_panic then logs "Unknown" at
    // this location.
    report_panic(std::current_exception());
    std::abort();
}

}  // namespace

Panic::Panic(const char* constant_message, std::source_location at)
    : std::runtime_error(constant_message), where(at), constant(true) {}

Panic::Panic(std::string composed_message, std::source_location at)
    : std::runtime_error(std::move(composed_message)), where(at), constant(false) {}

void report_panic(std::exception_ptr e, std::source_location boundary) {
    try {
        std::source_location where = boundary;
        std::string message = "Unknown";
        if (e) {
            try {
                // Rethrowing is how the type behind an exception_ptr is found; the inner handlers
                // keep the result from leaving this block.
                std::rethrow_exception(e);
            } catch (const Panic& p) {
                where = p.where;
                if (p.constant) message = p.what();
            } catch (...) {
            }
        }
        ZLOG_AT(logger::Level::ERROR, kPanicTarget, "Panic occurred at {}:{} - {}", display_file(where.file_name()),
                where.line(), message);
    } catch (...) {
        // the report itself must never become a second fault
    }
}

void install_panic_hook() { std::set_terminate(on_terminate); }

void run_guarded(asio::io_context& ctx) {
    for (;;) {
        try {
            // After a handler has thrown, run() may be called again without restart(), so the loop
            // simply goes back in. A normal return means the context was stopped or ran out of
            // work.
            ctx.run();
            return;
        } catch (...) {
            // a handler outside our spawn helpers threw; keep the thread serving
            report_panic(std::current_exception());
        }
    }
}

namespace {

struct MainThreads {
    std::mutex mu;
    std::vector<std::thread> threads;
    // While held, it keeps run() from returning on an idle context.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

MainThreads& main_threads() {
    // Left undestroyed on purpose: destroying a std::thread that is still joinable would call
    // std::terminate during exit.
    static auto* state = new MainThreads();
    return *state;
}

// Takes fn by value so the callable lives in this coroutine's frame. A lambda coroutine reads its
// captures from the closure object, which must therefore outlast every suspension.
Task<void> call(std::function<Task<void>()> fn) { co_await fn(); }

void launch(const asio::any_io_executor& ex, Task<void> task, std::source_location where) {
    try {
        // The task's exception arrives here as a pointer instead of being thrown out of run(), so
        // it is reported at the place that spawned the task.
        asio::co_spawn(ex, std::move(task), [where](std::exception_ptr e) {
            if (e) report_panic(e, where);
        });
    } catch (...) {
        report_panic(std::current_exception(), where);
    }
}

Task<void> tick_loop(std::chrono::milliseconds period, std::optional<std::chrono::system_clock::time_point> first_tick,
                     std::function<Task<void>()> fn, std::source_location where) {
    using namespace std::chrono;
    // The skip calculation below divides by the period, so zero must not reach it.
    if (period <= milliseconds::zero()) period = milliseconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);

    auto deadline = steady_clock::now();
    if (first_tick) {
        // The wall-clock start is converted once to a steady deadline, so later clock changes do
        // not shift the ticks. A start in the past runs at once.
        auto delay = *first_tick - system_clock::now();
        if (delay > system_clock::duration::zero()) deadline += duration_cast<steady_clock::duration>(delay);
    }
    for (;;) {
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // cancelled: the runtime is going away
        try {
            co_await fn();
        } catch (...) {
            report_panic(std::current_exception(), where);
        }
        // The grid stays anchored at the first tick; ticks missed by a long run are skipped.
        deadline += period;
        auto now = steady_clock::now();
        // With a period of 100 ms, a tick due at 0 that ends at 250 has its next deadline at 100;
        // 150 / 100 + 1 = 2 periods are added, giving 300. The ticks at 100 and 200 are dropped.
        if (deadline < now) deadline += ((now - deadline) / period + 1) * period;
    }
}

}  // namespace

asio::io_context& main_context() {
    // Never destroyed: threads may still touch it while the process exits.
    static auto* ctx = new asio::io_context();
    return *ctx;
}

void start_main_threads(unsigned count) {
    if (count == 0) count = default_threads();
    auto& state = main_threads();
    std::lock_guard lock(state.mu);
    // A second start is a no-op, whatever count it asks for.
    if (!state.threads.empty()) return;
    auto& ctx = main_context();
    // A context stopped by stop_main stays stopped, and run() would return at once without this.
    if (ctx.stopped()) ctx.restart();
    // Must come before the threads, or they could find no work and leave run() immediately.
    state.guard.emplace(ctx.get_executor());
    for (unsigned i = 0; i < count; ++i) state.threads.emplace_back([&ctx] { run_guarded(ctx); });
}

void stop_main() {
    auto& state = main_threads();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state.mu);
        state.guard.reset();
        main_context().stop();
        // Taking the threads out under the lock lets the joins happen outside it; a handler that
        // is itself waiting for this mutex could otherwise never finish. A repeated stop finds an
        // empty list.
        threads.swap(state.threads);
    }
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopping from one of our own threads: it ends when this handler returns
        else
            t.join();
    }
}

void spawn(const asio::any_io_executor& ex, std::function<Task<void>()> fn, std::source_location where) {
    launch(ex, call(std::move(fn)), where);
}

void spawn(std::function<Task<void>()> fn, std::source_location where) {
    spawn(main_context().get_executor(), std::move(fn), where);
}

Task<void> spawn_here(std::function<Task<void>()> fn, std::source_location where) {
    // The coroutine asks for its own executor and returns after launching fn, without waiting for
    // it to finish.
    auto ex = co_await asio::this_coro::executor;
    spawn(ex, std::move(fn), where);
}

void every(std::chrono::milliseconds period, std::optional<std::chrono::system_clock::time_point> first_tick,
           std::function<Task<void>()> fn, std::source_location where) {
    every(main_context().get_executor(), period, first_tick, std::move(fn), where);
}

void every(const asio::any_io_executor& ex, std::chrono::milliseconds period,
           std::optional<std::chrono::system_clock::time_point> first_tick, std::function<Task<void>()> fn,
           std::source_location where) {
    // The location is passed twice: tick_loop uses it for a fault in one run, launch for one that
    // ends the loop itself.
    launch(ex, tick_loop(period, first_tick, std::move(fn), where), where);
}

std::chrono::system_clock::time_point next_local_midnight() {
    return next_local_midnight(std::chrono::system_clock::now());
}

std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point after) {
    using namespace std::chrono;
    std::time_t t = system_clock::to_time_t(floor<seconds>(after));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // mktime normalises the overflow, so 31 January becomes the 32nd and then 1 February. A time
    // exactly at midnight yields the following midnight.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;  // let mktime pick the offset of that day
    return system_clock::from_time_t(std::mktime(&tm));
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    // Unlike tick_loop, this wait has no as_tuple, so a cancelled timer throws into the awaiting
    // coroutine.
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zeri::core
