// Slows down password guessing: after 5 failed logins from one address within a minute, each
// further attempt from it waits 1 s, doubling with every failure up to 30 s.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/text_hash.h"

namespace zeri::ws::admin {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kFreeFailures = 5;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    // Addresses remembered at most; past that the table is swept, then started afresh.
    static constexpr std::size_t kCapacity = 50'000;

    // How long an attempt from `addr` waits before it is looked at.
    std::chrono::milliseconds delay_for(std::string_view addr, Clock::time_point now);
    void failed(std::string_view addr, Clock::time_point now);
    void succeeded(std::string_view addr);

private:
    void sweep(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Clock::time_point>, util::TextHash, std::equal_to<>> failures_;
};

// The console's throttle, shared by the plain and the Digest login.
LoginThrottle& login_throttle();

}  // namespace zeri::ws::admin
