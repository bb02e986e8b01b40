// Slowing down of repeated failed logins per address.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ws/admin/throttle.h"

// Named, not anonymous: the test files are compiled in batches.
namespace throttle_test {

using namespace std::chrono_literals;
using zeri::ws::admin::LoginThrottle;

TEST(WsLoginThrottle, DelayGrowsAfterFiveFailuresWithinAMinute) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    const std::chrono::milliseconds want[] = {0ms, 0ms, 0ms, 0ms, 0ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(t.delay_for("10.0.0.1", t0 + std::chrono::seconds(i)), want[i]) << "after " << i << " failures";
        t.failed("10.0.0.1", t0 + std::chrono::seconds(i));
    }
    EXPECT_EQ(t.delay_for("10.0.0.2", t0), 0ms) << "another address";
    // a minute after the last failures they no longer count
    EXPECT_EQ(t.delay_for("10.0.0.1", t0 + 72s), 0ms);
}

TEST(WsLoginThrottle, FailuresSpreadOverMoreThanAMinuteAndSuccessReset) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    for (int i = 0; i < 10; ++i) t.failed("a", t0 + std::chrono::seconds(20 * i));
    // only the three of the last minute count
    EXPECT_EQ(t.delay_for("a", t0 + 181s), 0ms);
    for (int i = 0; i < 6; ++i) t.failed("b", t0);
    EXPECT_EQ(t.delay_for("b", t0), 2000ms);
    t.succeeded("b");
    EXPECT_EQ(t.delay_for("b", t0), 0ms);
}

TEST(WsLoginThrottle, KeepsCountingPastItsRecord) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    // a failure every second for two minutes: always the longest delay
    for (int i = 0; i < 120; ++i) t.failed("a", t0 + std::chrono::seconds(i));
    EXPECT_EQ(t.delay_for("a", t0 + 120s), 30000ms);
}

TEST(WsLoginThrottle, ASlowedAddressIsCheckedOnlyOnceItsDelayHasPassed) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    for (int i = 0; i < 5; ++i) t.failed("a", t0);
    EXPECT_FALSE(t.admit("a", t0 + 999ms)) << "within the delay";
    EXPECT_TRUE(t.admit("b", t0)) << "another address";
    {
        auto first = t.admit("a", t0 + 1000ms);
        ASSERT_TRUE(first);
        // while it is checked nobody else of that address is
        EXPECT_FALSE(t.admit("a", t0 + 5000ms));
        first->failed(t0 + 1000ms);
    }
    // the sixth failure doubled the delay, counted from that failure
    EXPECT_FALSE(t.admit("a", t0 + 2999ms));
    {
        auto next = t.admit("a", t0 + 3000ms);
        ASSERT_TRUE(next);
        // dropped without an outcome (no login after all): the next one may go at once
    }
    auto right = t.admit("a", t0 + 3000ms);
    ASSERT_TRUE(right);
    right->succeeded();
    EXPECT_TRUE(t.admit("a", t0 + 3000ms)) << "a success forgives the address";
}

TEST(WsLoginThrottle, AttemptsBeingCheckedCountAsFailures) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    std::vector<LoginThrottle::Admission> checking;
    for (int i = 0; i < 5; ++i) {
        auto a = t.admit("a", t0);
        ASSERT_TRUE(a) << i;
        checking.push_back(std::move(*a));
    }
    // five are checked side by side, as five in a row would be; the sixth is not
    EXPECT_FALSE(t.admit("a", t0));
    for (auto& a : checking) a.failed(t0);
    EXPECT_FALSE(t.admit("a", t0));
    EXPECT_TRUE(t.admit("a", t0 + 1s));
}

TEST(WsLoginThrottle, OfManyParallelAttemptsAfterTheDelayOneIsChecked) {
    LoginThrottle t;
    const auto t0 = LoginThrottle::Clock::now();
    for (int i = 0; i < 5; ++i) t.failed("a", t0);
    std::atomic<bool> go{false};
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 200; ++i)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (auto a = t.admit("a", t0 + 1s)) {
                ++admitted;
                a->failed(t0 + 1s);
            }
        });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(t.delay_for("a", t0 + 1s), 2000ms);
}

}  // namespace throttle_test
