// A mutex that a coroutine can hold across suspension: waiting for it suspends the coroutine,
// not the thread. Waiters get it in the order they asked.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace zeri::net {

class AsyncMutex {
    struct State;

public:
    // Held while it lives; moving hands the hold over.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // A guard that does not own the mutex when someone holds it.
    Guard try_lock();

private:
    std::shared_ptr<State> state_;
};

}  // namespace zeri::net
