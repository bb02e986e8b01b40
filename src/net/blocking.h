// Blocking work (a file read through gigabytes) on a small pool of threads of its own: the
// coroutine that awaits it suspends, and the HTTP worker it ran on goes on serving its other
// connections meanwhile.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zeri::net {

namespace detail {
// Runs `work` on the pool and resumes the caller on its own executor; what `work` throws is
// thrown here.
boost::asio::awaitable<void> run_blocking_void(std::move_only_function<void()> work);
}  // namespace detail

// The result of `work()`, run on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
        std::move_only_function<void()> job = std::move(work);
        co_await detail::run_blocking_void(std::move(job));
    } else {
        // Shared with the pool's job: it outlives a caller that is torn down while the job runs.
        auto slot = std::make_shared<std::unique_ptr<R>>();
        std::move_only_function<void()> job = [slot, work = std::move(work)]() mutable {
            *slot = std::make_unique<R>(work());
        };
        co_await detail::run_blocking_void(std::move(job));
        R result = std::move(**slot);
        co_return result;
    }
}

// Threads of the blocking pool.
unsigned blocking_threads();

}  // namespace zeri::net
