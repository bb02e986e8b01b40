#include "net/text_channel.h"

#include <deque>
#include <mutex>

#include "net/async_wait.h"

namespace zeri::net {

namespace asio = boost::asio;

namespace detail {

using Received = std::optional<std::string>;

struct TextChannelState {
    std::mutex mu;
    std::size_t capacity = 1;
    std::deque<std::string> items;
    bool closed = false;         // by the sender
    bool receiver_gone = false;  // nothing will be received any more
    std::optional<Parked<std::optional<std::string>>> receiving;
    std::deque<std::pair<std::string, Parked<bool>>> sending;  // waiting for room
};

}  // namespace detail

using detail::TextChannelState;

std::pair<TextSender, TextReceiver> make_text_channel(std::size_t capacity) {
    auto state = std::make_shared<TextChannelState>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {TextSender(state), TextReceiver(state)};
}

TextSender& TextSender::operator=(TextSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void TextSender::close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mu);
    state->closed = true;
    if (state->receiving && state->items.empty()) {
        auto waiting = std::move(*state->receiving);
        state->receiving.reset();
        lock.unlock();
        waiting(std::optional<std::string>());
    }
}

asio::awaitable<bool> TextSender::send(std::string text) {
    if (!state_) co_return false;
    {
        std::unique_lock lock(state_->mu);
        if (state_->closed || state_->receiver_gone) co_return false;
        if (state_->receiving) {
            auto waiting = std::move(*state_->receiving);
            state_->receiving.reset();
            lock.unlock();
            waiting(std::optional<std::string>(std::move(text)));
            co_return true;
        }
        if (state_->items.size() < state_->capacity) {
            state_->items.push_back(std::move(text));
            co_return true;
        }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [state = state_, text = std::move(text)](auto handler) mutable {
            std::unique_lock lock(state->mu);
            if (state->closed || state->receiver_gone) {
                lock.unlock();
                detail::park<bool>(std::move(handler))(false);
                return;
            }
            if (state->items.size() < state->capacity) {
                state->items.push_back(std::move(text));
                lock.unlock();
                detail::park<bool>(std::move(handler))(true);
                return;
            }
            state->sending.emplace_back(std::move(text), detail::park<bool>(std::move(handler)));
        },
        asio::use_awaitable);
}

TextReceiver& TextReceiver::operator=(TextReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void TextReceiver::release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mu);
    state->receiver_gone = true;
    state->items.clear();
    auto senders = std::move(state->sending);
    state->sending.clear();
    lock.unlock();
    for (auto& [text, handler] : senders) handler(false);
}

namespace {

// The first text waiting in the channel, under its lock; a sender that waits for room gets it
// and is completed once the lock is let go.
struct Taken {
    std::string text;
    std::optional<detail::Parked<bool>> sender;
};
Taken take_front(TextChannelState& state) {
    Taken taken{std::move(state.items.front()), std::nullopt};
    state.items.pop_front();
    if (!state.sending.empty()) {
        auto [next, handler] = std::move(state.sending.front());
        state.sending.pop_front();
        state.items.push_back(std::move(next));
        taken.sender.emplace(std::move(handler));
    }
    return taken;
}

void wake_sender(Taken& taken) {
    if (taken.sender) (*taken.sender)(true);
}

}  // namespace

asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
    if (!state_) co_return std::nullopt;
    {
        std::unique_lock lock(state_->mu);
        if (!state_->items.empty()) {
            auto taken = take_front(*state_);
            lock.unlock();
            wake_sender(taken);
            co_return std::move(taken.text);
        }
        if (state_->closed) co_return std::nullopt;
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
        [state = state_](auto handler) {
            std::unique_lock lock(state->mu);
            if (!state->items.empty()) {
                auto taken = take_front(*state);
                lock.unlock();
                wake_sender(taken);
                detail::park<detail::Received>(std::move(handler))(detail::Received(std::move(taken.text)));
                return;
            }
            if (state->closed) {
                lock.unlock();
                detail::park<detail::Received>(std::move(handler))(detail::Received());
                return;
            }
            state->receiving.emplace(detail::park<detail::Received>(std::move(handler)));
        },
        asio::use_awaitable);
}

}  // namespace zeri::net
