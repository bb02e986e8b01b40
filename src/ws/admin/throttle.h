// Slows down password guessing: after 5 failed logins from one address within a minute, that
// address's next attempt is looked at only once 1 s has passed since its last failure, doubling
// with every further failure up to 30 s. Attempts that come sooner, or while another attempt of a
// slowed address is being checked, are refused unchecked; so are attempts beyond the free five
// while those are still being checked.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

    // The right of one attempt to be checked. Its outcome is told once; an attempt that was no
    // login after all (a bad body, a Digest challenge) just drops it.
    class Admission {
    public:
        Admission(Admission&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), addr_(std::move(o.addr_)) {}
        Admission& operator=(Admission&&) = delete;
        ~Admission();
        void failed(Clock::time_point now);
        void succeeded();

    private:
        friend class LoginThrottle;
        Admission(LoginThrottle* owner, std::string addr) : owner_(owner), addr_(std::move(addr)) {}
        LoginThrottle* owner_;
        std::string addr_;
    };

    // Nullopt when an attempt from `addr` is to be refused unchecked now.
    std::optional<Admission> admit(std::string_view addr, Clock::time_point now);
    // The delay that the failures of `addr` within the window put before its next check.
    std::chrono::milliseconds delay_for(std::string_view addr, Clock::time_point now);
    // A failure or a success of an attempt that holds no admission.
    void failed(std::string_view addr, Clock::time_point now);
    void succeeded(std::string_view addr);

private:
    enum class Outcome { Failure, Success, None };
    struct Record {
        std::deque<Clock::time_point> failures;
        std::size_t checking = 0;  // admitted attempts without an outcome yet
    };
    void finish(std::string_view addr, Outcome outcome, Clock::time_point now, bool admitted);
    void sweep(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Record, util::TextHash, std::equal_to<>> records_;
};

// The console's throttle, shared by the plain and the Digest login.
LoginThrottle& login_throttle();

}  // namespace zeri::ws::admin
