// Slowing down of repeated failed logins per address.
#include <gtest/gtest.h>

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

}  // namespace throttle_test
