#include "net/async_mutex.h"

#include <deque>
#include <mutex>

#include "net/async_wait.h"

namespace zeri::net {

namespace asio = boost::asio;

struct AsyncMutex::State {
    std::mutex mu;
    bool locked = false;
    std::deque<detail::Parked<>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mu);
    if (state->waiters.empty()) {
        state->locked = false;
        return;
    }
    // The mutex passes straight to the first waiter: nobody can slip in between.
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    lock.unlock();
    next();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mu);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto guard = try_lock();
    if (guard.owns()) co_return guard;
    const auto keep = state_;  // alive while this waits, whatever becomes of the mutex object
    // Named first: g++ 12 destroys a temporary handed to a coroutine twice.
    auto take = [state = keep.get()] {
        if (state->locked) return false;
        state->locked = true;
        return true;
    };
    co_await detail::wait_unless(keep->mu, keep->waiters, std::move(take));
    co_return Guard(state_);
}

}  // namespace zeri::net
