#include "ws/admin/throttle.h"

#include <algorithm>
#include <utility>

namespace zeri::ws::admin {

namespace {

void forget_failures_before(std::deque<LoginThrottle::Clock::time_point>& times, LoginThrottle::Clock::time_point now) {
    while (!times.empty() && now - times.front() >= LoginThrottle::kWindow) times.pop_front();
}

std::chrono::milliseconds delay_after(std::size_t failures) {
    if (failures < LoginThrottle::kFreeFailures) return std::chrono::milliseconds(0);
    const std::size_t doublings = std::min<std::size_t>(failures - LoginThrottle::kFreeFailures, 5);
    return std::min(LoginThrottle::kMaxDelay, LoginThrottle::kFirstDelay * (1 << doublings));
}

}  // namespace

LoginThrottle::Admission::~Admission() {
    if (owner_) owner_->finish(addr_, Outcome::None, Clock::now(), true);
}

void LoginThrottle::Admission::failed(Clock::time_point now) {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->finish(addr_, Outcome::Failure, now, true);
}

void LoginThrottle::Admission::succeeded() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->finish(addr_, Outcome::Success, Clock::now(), true);
}

std::optional<LoginThrottle::Admission> LoginThrottle::admit(std::string_view addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(addr);
    if (it == records_.end()) {
        if (records_.size() >= kCapacity) sweep(now);
        it = records_.emplace(std::string(addr), Record{}).first;
    }
    Record& r = it->second;
    forget_failures_before(r.failures, now);
    // An attempt being checked counts as a failure until it is told otherwise: parallel
    // attempts never get more checks than sequential ones would.
    bool ok;
    if (r.failures.size() + r.checking < kFreeFailures)
        ok = true;
    else if (r.checking > 0)
        ok = false;
    else
        ok = now - r.failures.back() >= delay_after(r.failures.size());
    if (!ok) return std::nullopt;
    ++r.checking;
    return Admission(this, it->first);
}

std::chrono::milliseconds LoginThrottle::delay_for(std::string_view addr, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(addr);
    if (it == records_.end()) return std::chrono::milliseconds(0);
    forget_failures_before(it->second.failures, now);
    return delay_after(it->second.failures.size());
}

void LoginThrottle::failed(std::string_view addr, Clock::time_point now) { finish(addr, Outcome::Failure, now, false); }

void LoginThrottle::succeeded(std::string_view addr) { finish(addr, Outcome::Success, Clock::now(), false); }

void LoginThrottle::finish(std::string_view addr, Outcome outcome, Clock::time_point now, bool admitted) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(addr);
    if (it == records_.end()) {
        // swept away while it was checked, or a failure without an admission
        if (outcome != Outcome::Failure) return;
        if (records_.size() >= kCapacity) sweep(now);
        it = records_.emplace(std::string(addr), Record{}).first;
    }
    Record& r = it->second;
    if (admitted && r.checking > 0) --r.checking;
    forget_failures_before(r.failures, now);
    if (outcome == Outcome::Failure) {
        // Only the count within the window matters: the latest few, enough for the longest delay, are kept.
        if (r.failures.size() >= kFreeFailures + 8) r.failures.pop_front();
        r.failures.push_back(now);
    } else if (outcome == Outcome::Success) {
        r.failures.clear();
    }
    if (r.failures.empty() && r.checking == 0) records_.erase(it);
}

void LoginThrottle::sweep(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        forget_failures_before(it->second.failures, now);
        it = it->second.failures.empty() && it->second.checking == 0 ? records_.erase(it) : std::next(it);
    }
    // Still full: so many addresses guessing at once that remembering them costs more than it
    // saves. Attempts being checked keep their place.
    if (records_.size() >= kCapacity)
        std::erase_if(records_, [](const auto& entry) { return entry.second.checking == 0; });
}

LoginThrottle& login_throttle() {
    static LoginThrottle throttle;
    return throttle;
}

}  // namespace zeri::ws::admin
