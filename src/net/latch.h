// A one-way gate between threads: opened once, from any thread; a coroutine that waits for it
// resumes on its own executor, never inside the opener.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace zeri::net {

class Latch {
    struct State;

public:
    Latch();
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    // Any thread, any number of times.
    void open();
    bool is_open() const;
    // Ends once the latch is open (at once when it is).
    boost::asio::awaitable<void> wait() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zeri::net
