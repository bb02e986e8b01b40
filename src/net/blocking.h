// Blocking work (a file read through gigabytes) on small pools of threads of their own: the
// coroutine that awaits it suspends, and the HTTP worker it ran on goes on serving its other
// connections meanwhile.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zeri::net {

// Which threads run a job. A whole-file job (a storage walk, an index build) may hold its thread
// for seconds; a pass through a day of events (a list's check, a report, the statistics) reads a
// slice a job and goes on in the next, and has threads of its own so that no whole-file job
// waits behind its slices; the step of a reply already under way (the next piece of a list) has
// threads of its own so that it never waits behind either; and so has a list's opening (the
// question whether its day is long and a short day's first step), whose stat() or open() a
// stalled mount holds in the kernel: it holds up no list already under way.
enum class Pool : std::uint8_t { WholeFile, EventDay, ReplyStep, Opening };

namespace detail {
// Runs `work` on `pool` and resumes the caller on its own executor; what `work` throws is
// thrown here.
boost::asio::awaitable<void> run_blocking_void(std::move_only_function<void()> work, Pool pool);
}  // namespace detail

// The result of `work()`, run on a blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work, Pool pool = Pool::WholeFile) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
        std::move_only_function<void()> job = std::move(work);
        co_await detail::run_blocking_void(std::move(job), pool);
    } else {
        // Shared with the pool's job: it outlives a caller that is torn down while the job runs.
        auto slot = std::make_shared<std::unique_ptr<R>>();
        std::move_only_function<void()> job = [slot, work = std::move(work)]() mutable {
            *slot = std::make_unique<R>(work());
        };
        co_await detail::run_blocking_void(std::move(job), pool);
        R result = std::move(**slot);
        co_return result;
    }
}

// Runs `work` on `pool` and returns at once, for what nobody waits on (letting go of something
// slow to free). What it throws is reported and ends it alone.
void post_blocking(std::move_only_function<void()> work, Pool pool = Pool::WholeFile);

// Runs `slice` on `pool` until it returns true, each run a job of its own queued behind the work
// the pool has waiting, so that such work waits for one run at most; the caller's coroutine
// takes its turn back once, after the last run, not between runs: a pass costs no more hops
// between threads than a job. A chain whose caller's context is being torn down ends after the
// run under way (the first always runs). What `slice` throws ends the chain and is thrown here. `slice` keeps its place
// itself, and outlives a caller torn down while it runs.
boost::asio::awaitable<void> run_chain(std::move_only_function<bool()> slice, Pool pool);

// A pass through a file a slice at a time: runs `slice` on `pool` again and again (see
// run_chain) until it says the pass is done (true). False, with no further slice run, once
// `gone`, asked before every slice on the pool's thread, says nobody waits for the pass any more
// (its client has left).
boost::asio::awaitable<bool> run_slices(std::move_only_function<bool()> slice, Pool pool, std::function<bool()> gone);

// Threads of each blocking pool.
unsigned blocking_threads();

}  // namespace zeri::net
