#include "net/latch.h"

#include <mutex>
#include <vector>

#include "net/async_wait.h"

namespace zeri::net {

namespace asio = boost::asio;

struct Latch::State {
    std::mutex mu;
    bool open = false;
    std::vector<detail::Parked<>> waiters;
};

Latch::Latch() : state_(std::make_shared<State>()) {}

void Latch::open() {
    std::vector<detail::Parked<>> waiters;
    {
        std::lock_guard lock(state_->mu);
        if (state_->open) return;
        state_->open = true;
        waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w();
}

bool Latch::is_open() const {
    std::lock_guard lock(state_->mu);
    return state_->open;
}

asio::awaitable<void> Latch::wait() const {
    if (is_open()) co_return;
    const auto keep = state_;  // alive while this waits, whatever becomes of the latch object
    // Named first: g++ 12 destroys a temporary handed to a coroutine twice.
    auto open = [state = keep.get()] { return state->open; };
    co_await detail::wait_unless(keep->mu, keep->waiters, std::move(open));
}

}  // namespace zeri::net
