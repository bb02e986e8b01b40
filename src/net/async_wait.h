// What the coroutine primitives of net share: a coroutine's completion parked until another task
// finishes it, then run on the coroutine's own executor, never inside the finisher. Asio
// internals: for net's sources only.
//
// g++ 12 destroys a temporary initiation object handed to async_initiate with use_awaitable
// twice, so the initiations here are named objects that hold only pointers into the waiting
// coroutine's frame.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>

namespace zeri::net::detail {

template <class... Args>
using Parked = std::move_only_function<void(Args...)>;

// The parked completion counts as outstanding work of `ex` until its post has returned: the
// finisher may be another thread, and once the coroutine has run on, nothing else may keep the
// executor's io_context::run() from returning and its owner from destroying it while that thread
// is still inside the post. Uncalled, it lets the work go when it is destroyed.
template <class... Args, class Handler>
Parked<Args...> park(Handler handler, boost::asio::any_io_executor ex) {
    auto work = boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked);
    return [h = std::move(handler), work = std::move(work)](Args... args) mutable {
        boost::asio::post(work, [h = std::move(h), tuple = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&... a) { std::move(h)(std::move(a)...); }, tuple);
        });
        work = boost::asio::any_io_executor();
    };
}

// Waits until the coroutine is let through: at once when `pass()`, called under `mu`, says so,
// else when whoever takes it off `waiters` runs it. The caller keeps `mu` and `waiters` alive
// for the wait.
template <class Queue, class Pass>
boost::asio::awaitable<void> wait_unless(std::mutex& mu, Queue& waiters, Pass pass) {
    const auto ex = co_await boost::asio::this_coro::executor;
    const boost::asio::any_io_executor* on = &ex;
    std::mutex* m = &mu;
    Queue* queue = &waiters;
    Pass* let_through = &pass;
    auto wait = [m, queue, let_through, on](auto handler) {
        auto parked = park<>(std::move(handler), *on);
        std::unique_lock lock(*m);
        if ((*let_through)()) {
            lock.unlock();
            parked();
            return;
        }
        queue->push_back(std::move(parked));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(wait,
                                                                                          boost::asio::use_awaitable);
}

}  // namespace zeri::net::detail
