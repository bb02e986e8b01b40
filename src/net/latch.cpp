#include "net/latch.h"

#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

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
    const auto ex = co_await asio::this_coro::executor;
    const auto keep = state_;  // alive while this waits, whatever becomes of the latch object
    State* state = keep.get();
    const asio::any_io_executor* on = &ex;
    auto wait = [state, on](auto handler) {
        auto parked = detail::park<>(std::move(handler), *on);
        std::unique_lock lock(state->mu);
        if (state->open) {
            lock.unlock();
            parked();
            return;
        }
        state->waiters.push_back(std::move(parked));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
}

}  // namespace zeri::net
