#include "net/blocking.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

#include "core/runtime.h"
#include "net/async_wait.h"

namespace zeri::net {

namespace asio = boost::asio;

namespace {

// A few threads: the work is disk-bound, and a queue behind them waits without holding a worker.
constexpr unsigned kLeastThreads = 2;
constexpr unsigned kMostThreads = 8;

// Never destroyed: a job still running at exit must not be joined by a static destructor.
asio::thread_pool& threads_of(Pool pool) {
    if (pool == Pool::ReplyStep) {
        static auto* steps = new asio::thread_pool(blocking_threads());
        return *steps;
    }
    if (pool == Pool::Opening) {
        static auto* openings = new asio::thread_pool(blocking_threads());
        return *openings;
    }
    if (pool == Pool::EventDay) {
        static auto* days = new asio::thread_pool(blocking_threads());
        return *days;
    }
    static auto* whole_files = new asio::thread_pool(blocking_threads());
    return *whole_files;
}

}  // namespace

unsigned blocking_threads() {
    static const unsigned n = std::clamp(core::default_threads(), kLeastThreads, kMostThreads);
    return n;
}

namespace {

// A chain's place, handed from one job of the pool to the next.
struct Chain {
    std::move_only_function<bool()> slice;
    std::exception_ptr* out;  // in the caller's frame, which waits for the chain
    detail::Parked<> parked;
    detail::HandBackHold hold;
    asio::thread_pool* threads;

    void operator()() {
        bool over = true;
        try {
            over = slice();
        } catch (...) {
            *out = std::current_exception();
        }
        // a caller whose context is being torn down waits for no further run
        if (!over && !hold.draining()) {
            // Deferred, not posted: it queues behind the pool's waiting work all the same, but
            // wakes no other thread, so the pass stays on this one and its caches when nothing waits.
            asio::defer(threads->get_executor(), std::move(*this));
            return;
        }
        slice = nullptr;
        parked();
        parked = nullptr;
        hold.release();
    }
};

}  // namespace

asio::awaitable<void> run_chain(std::move_only_function<bool()> slice, Pool pool) {
    const auto ex = co_await asio::this_coro::executor;
    std::exception_ptr fault;
    std::move_only_function<bool()>* job = &slice;
    std::exception_ptr* out = &fault;
    const asio::any_io_executor* on = &ex;
    asio::thread_pool* threads = &threads_of(pool);
    auto start = [job, out, on, threads](auto handler) {
        auto parked = detail::park<>(std::move(handler), *on);
        // The caller's context waits for the chain before it goes: the hand-back is still to come.
        detail::HandBackHold hold(detail::hand_back_gate(*on));
        asio::post(*threads, Chain{std::move(*job), out, std::move(parked), std::move(hold), threads});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
    if (fault) std::rethrow_exception(fault);
}

void post_blocking(std::move_only_function<void()> work, Pool pool) {
    asio::post(threads_of(pool), [work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            core::report_panic(std::current_exception());
        }
    });
}

asio::awaitable<void> detail::run_blocking_void(std::move_only_function<void()> work, Pool pool) {
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    std::move_only_function<bool()> once = [work = std::move(work)]() mutable {
        work();
        return true;
    };
    co_await run_chain(std::move(once), pool);
}

asio::awaitable<bool> run_slices(std::move_only_function<bool()> slice, Pool pool, std::function<bool()> gone) {
    // Shared with the chain: it outlives a caller torn down while a slice runs.
    auto done = std::make_shared<bool>(false);
    // Named first: g++ 12 destroys a temporary handed to a coroutine inside co_await twice.
    std::move_only_function<bool()> pass = [slice = std::move(slice), gone = std::move(gone), done]() mutable {
        if (gone && gone()) return true;
        return *done = slice();
    };
    co_await run_chain(std::move(pass), pool);
    co_return *done;
}

}  // namespace zeri::net
