#include "net/text_channel.h"

#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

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

namespace {

// What a send finds under the channel's lock: done (true or false), or no room yet.
std::optional<bool> try_send(TextChannelState& state, std::string& text) {
    std::unique_lock lock(state.mu);
    if (state.closed || state.receiver_gone) return false;
    if (state.receiving) {
        auto waiting = std::move(*state.receiving);
        state.receiving.reset();
        lock.unlock();
        waiting(detail::Received(std::move(text)));
        return true;
    }
    if (state.items.size() < state.capacity) {
        state.items.push_back(std::move(text));
        return true;
    }
    return std::nullopt;
}

}  // namespace

// The coroutines keep their locks in the helpers: no lock lives across a suspension, and no
// co_await sits inside a condition or a co_return (g++ 12 mishandles frames around those).
// The coroutines keep their locks in the helpers: no lock lives across a suspension.
asio::awaitable<bool> TextSender::send(std::string text) {
    auto state = state_;  // the channel outlives this call whatever the sender does meanwhile
    if (!state) co_return false;
    const auto done = try_send(*state, text);
    if (done) co_return *done;
    const auto ex = co_await asio::this_coro::executor;
    TextChannelState* raw = state.get();
    std::string* waiting_text = &text;
    const asio::any_io_executor* on = &ex;
    auto wait = [raw, waiting_text, on](auto handler) {
        auto parked = detail::park<bool>(std::move(handler), *on);
        if (auto now = try_send(*raw, *waiting_text)) {
            parked(*now);
            return;
        }
        std::lock_guard lock(raw->mu);
        raw->sending.emplace_back(std::move(*waiting_text), std::move(parked));
    };
    const bool sent = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(wait, asio::use_awaitable);
    co_return sent;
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

// A text at once, or the close, or nothing yet.
std::optional<detail::Received> try_receive(TextChannelState& state) {
    std::unique_lock lock(state.mu);
    if (!state.items.empty()) {
        auto taken = take_front(state);
        lock.unlock();
        wake_sender(taken);
        return detail::Received(std::move(taken.text));
    }
    if (state.closed) return detail::Received();
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> TextReceiver::receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    auto now = try_receive(*state);
    if (now) co_return std::move(*now);
    const auto ex = co_await asio::this_coro::executor;
    TextChannelState* raw = state.get();
    const asio::any_io_executor* on = &ex;
    auto wait = [raw, on](auto handler) {
        auto parked = detail::park<detail::Received>(std::move(handler), *on);
        {
            std::lock_guard lock(raw->mu);
            if (raw->items.empty() && !raw->closed) {
                raw->receiving.emplace(std::move(parked));
                return;
            }
        }
        // This is the only receiver, and a text or the close never goes away again.
        parked(*try_receive(*raw));
    };
    auto received =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(detail::Received)>(wait, asio::use_awaitable);
    co_return received;
}

}  // namespace zeri::net
