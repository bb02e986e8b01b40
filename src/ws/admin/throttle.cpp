#include "ws/admin/throttle.h"

#include <algorithm>

namespace zeri::ws::admin {

namespace {

void forget_failures_before(std::deque<LoginThrottle::Clock::time_point>& times, LoginThrottle::Clock::time_point now) {
    while (!times.empty() && now - times.front() >= LoginThrottle::kWindow) times.pop_front();
}

}  // namespace

std::chrono::milliseconds LoginThrottle::delay_for(std::string_view addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(addr);
    if (it == failures_.end()) return std::chrono::milliseconds(0);
    forget_failures_before(it->second, now);
    const std::size_t n = it->second.size();
    if (n < kFreeFailures) return std::chrono::milliseconds(0);
    const std::size_t doublings = std::min<std::size_t>(n - kFreeFailures, 5);
    return std::min(kMaxDelay, kFirstDelay * (1 << doublings));
}

void LoginThrottle::failed(std::string_view addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (failures_.size() >= kCapacity && !failures_.contains(addr)) sweep(now);
    auto it = failures_.find(addr);
    if (it == failures_.end()) it = failures_.emplace(std::string(addr), std::deque<Clock::time_point>{}).first;
    forget_failures_before(it->second, now);
    // Only the count within the window matters: the latest few, enough for the longest delay, are kept.
    if (it->second.size() >= kFreeFailures + 8) it->second.pop_front();
    it->second.push_back(now);
}

void LoginThrottle::succeeded(std::string_view addr) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(addr); it != failures_.end()) failures_.erase(it);
}

void LoginThrottle::sweep(Clock::time_point now) {
    for (auto it = failures_.begin(); it != failures_.end();) {
        forget_failures_before(it->second, now);
        it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    // Still full: so many addresses guessing at once that remembering them costs more than it saves.
    if (failures_.size() >= kCapacity) failures_.clear();
}

LoginThrottle& login_throttle() {
    static LoginThrottle throttle;
    return throttle;
}

}  // namespace zeri::ws::admin
