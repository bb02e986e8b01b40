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

// Which threads run a job. A whole-file job (a storage walk, an index build, the statistics of
// a day) may hold its thread for seconds; a pass through a whole day of events (a list's check,
// a report) takes as long as the engine made the day, without a bound, and has threads of its
// own so that no other whole-file job waits behind it; the step of a reply already under way
// (the next piece of a list) and a list's short opening are short, and have threads of their
// own so that they never wait behind either.
enum class Pool : std::uint8_t { WholeFile, EventDay, ReplyStep };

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

// Threads of each blocking pool.
unsigned blocking_threads();

}  // namespace zeri::net
