/*
 * Merges bursts of trim requests into spaced calls on a background thread. request() sets a flag
 * and wakes run(), which waits out the gap, clears the flag and trims. The mutex guards the flags,
 * counter and thread start.
 */
#include "core/trim.h"

#include <malloc.h>

#include "core/runtime.h"

namespace zeri::core {

Trimmer::Trimmer(std::chrono::steady_clock::duration gap, std::function<void()> trim)
    : gap_(gap), trim_(std::move(trim)) {}

Trimmer::~Trimmer() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Trimmer::request() {
    {
        std::lock_guard lock(mu_);
        if (stop_) return;
        requested_ = true;
        // Started under the lock, so two simultaneous first requests cannot create two threads.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

std::uint64_t Trimmer::trims() const {
    std::lock_guard lock(mu_);
    return trims_;
}

bool Trimmer::pending() const {
    std::lock_guard lock(mu_);
    return requested_;
}

void Trimmer::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || requested_; });
        // Only stop_ ends this wait early; new requests merely leave the flag set.
        if (last_) wake_.wait_until(lock, *last_ + gap_, [&] { return stop_; });
        if (stop_) return;
        // Requests from here on want what is freed after this trim.
        requested_ = false;
        // Released so that request() does not block during a trim.
        lock.unlock();
        try {
            trim_();
        } catch (...) {
            report_panic(std::current_exception());
        }
        lock.lock();
        ++trims_;
        last_ = std::chrono::steady_clock::now();
    }
}

void trim_memory() {
    // Never destroyed: a request may still come while the process exits.
    static auto* trimmer = new Trimmer(std::chrono::minutes(1), [] { ::malloc_trim(0); });
    trimmer->request();
}

}  // namespace zeri::core
