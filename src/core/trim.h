// Giving freed memory back to the system. The allocator keeps the pages of freed small pieces
// among those it uses; malloc_trim walks every arena under that arena's lock, so every thread that
// allocates meanwhile waits. It therefore runs on a thread of its own, never on one that serves
// replies, and no more often than once a minute however often it is asked for.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace zeri::core {

// Runs `trim` on a thread of its own (started at the first request), at most once per `gap`: a
// request within the gap after a trim is served once the gap has passed, together with every other
// request made meanwhile.
class Trimmer {
public:
    Trimmer(std::chrono::steady_clock::duration gap, std::function<void()> trim);
    // Stops the thread; a trim still waiting for its gap is not made.
    ~Trimmer();
    Trimmer(const Trimmer&) = delete;
    Trimmer& operator=(const Trimmer&) = delete;

    // Never waits for the trim.
    void request();
    // Trims made so far.
    std::uint64_t trims() const;
    // Whether a request waits for its trim.
    bool pending() const;

private:
    void run();

    const std::chrono::steady_clock::duration gap_;
    const std::function<void()> trim_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool stop_ = false;
    std::uint64_t trims_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::thread thread_;
};

// The process's: malloc_trim, at most once a minute.
void trim_memory();

}  // namespace zeri::core
