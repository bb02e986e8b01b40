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
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

namespace zeri::net::detail {

template <class... Args>
using Parked = std::move_only_function<void(Args...)>;

// What a context's destruction and the threads handing completions back to it agree on. A
// hand-back from another thread touches the context until its post and its work's release have
// returned, so the context's teardown waits for those under way, and for blocking jobs under way,
// whose hand-back is still to come; after that, only the tearing-down thread may touch it.
struct HandBackGate {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t busy = 0;
    // Set when the teardown starts waiting: a job that goes on from job to job while it holds
    // the gate (see net::run_chain) ends at its next step instead of holding the teardown up.
    std::atomic<bool> draining{false};
    enum class Phase : std::uint8_t { Open, Closing, Gone } phase = Phase::Open;
    std::thread::id closer;  // the thread tearing the context down, from Closing on
};

// The gate of the context `ex` runs on (made with the context's first hand-back).
std::shared_ptr<HandBackGate> hand_back_gate(const boost::asio::any_io_executor& ex);

// Leave to the gate for a while: the context's teardown waits while it is held. Empty (false)
// when the context is going or gone and this thread is not the one tearing it down: then
// nothing of it may be touched.
class HandBackHold {
public:
    explicit HandBackHold(std::shared_ptr<HandBackGate> gate);
    HandBackHold(HandBackHold&& other) noexcept
        : gate_(std::move(other.gate_)), counted_(std::exchange(other.counted_, false)) {}
    HandBackHold& operator=(HandBackHold&&) = delete;
    ~HandBackHold() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();
    // The context is going, or its teardown waits for holds like this one to be let go.
    bool draining() const { return !gate_ || gate_->draining.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<HandBackGate> gate_;
    bool counted_ = false;
};

// Keeps what belongs to a context already gone: destroying it would touch that context.
void keep_forever(std::move_only_function<void()> orphan);

// The parked completion counts as outstanding work of `ex` until its post has returned: the
// finisher may be another thread, and once the coroutine has run on, nothing else may keep the
// executor's io_context::run() from returning while that thread is still inside the post; the
// gate holds back the context's destruction meanwhile. Uncalled, it lets the work go when it is
// destroyed. Handed back after the context has gone, it is kept, never run nor destroyed.
template <class... Args, class Handler>
Parked<Args...> park(Handler handler, boost::asio::any_io_executor ex) {
    struct Waiting {
        Handler h;
        boost::asio::any_io_executor work;
    };
    struct Completion {
        std::optional<Waiting> waiting;
        std::shared_ptr<HandBackGate> gate;

        Completion(Waiting w, std::shared_ptr<HandBackGate> g) : waiting(std::move(w)), gate(std::move(g)) {}
        Completion(Completion&& o) noexcept : waiting(std::exchange(o.waiting, std::nullopt)), gate(std::move(o.gate)) {}
        Completion& operator=(Completion&&) = delete;
        ~Completion() {
            if (waiting) settle(std::nullopt);
        }

        void operator()(Args... args) {
            if (waiting) settle(std::make_tuple(std::move(args)...));
        }

        // Under the gate: posts the completion with `args` when given, then lets it and its work
        // go; where the context is gone, keeps it instead.
        void settle(std::optional<std::tuple<Args...>> args) {
            HandBackHold hold(gate);
            if (!hold) {
                keep_forever([w = std::move(*waiting)] {});
            } else if (args) {
                boost::asio::post(waiting->work, [h = std::move(waiting->h), tuple = std::move(*args)]() mutable {
                    std::apply([&](auto&... a) { std::move(h)(std::move(a)...); }, tuple);
                });
            }
            waiting.reset();
        }
    };
    auto gate = hand_back_gate(ex);
    auto work = boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked);
    return Completion(Waiting{std::move(handler), std::move(work)}, std::move(gate));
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
