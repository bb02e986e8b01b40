// What the coroutine primitives of net share: a coroutine's completion parked until another task
// finishes it, then run on the coroutine's own executor, never inside the finisher. Asio
// internals: for net's sources only.
//
// g++ 12 destroys a temporary initiation object handed to async_initiate with use_awaitable
// twice, so the initiations here are named objects that hold only pointers into the waiting
// coroutine's frame.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <tuple>
#include <utility>

namespace zeri::net::detail {

template <class... Args>
using Parked = std::move_only_function<void(Args...)>;

template <class... Args, class Handler>
Parked<Args...> park(Handler handler, boost::asio::any_io_executor ex) {
    return [h = std::move(handler), ex = std::move(ex)](Args... args) mutable {
        boost::asio::post(ex, [h = std::move(h), tuple = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&... a) { std::move(h)(std::move(a)...); }, tuple);
        });
    };
}

}  // namespace zeri::net::detail
