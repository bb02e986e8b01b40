#include "core/trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace trim_test {

using namespace std::chrono_literals;
using zeri::core::Trimmer;

// Where and how often the trims ran.
struct Trims {
    std::atomic<int> made{0};
    std::atomic<std::thread::id> on{};
    std::function<void()> trim() {
        return [this] {
            on = std::this_thread::get_id();
            ++made;
        };
    }
};

TEST(MemoryTrim, RunsOnItsOwnThreadAtMostOncePerGap) {
    // A gap no test outlives: what is asked for within it waits for it.
    Trims seen;
    {
        Trimmer trimmer(1h, seen.trim());
        EXPECT_EQ(trimmer.trims(), 0u);
        EXPECT_FALSE(trimmer.pending());
        trimmer.request();
        ASSERT_TRUE(zeri::test::eventually([&] { return trimmer.trims() == 1; }, 60s));
        EXPECT_NE(seen.on.load(), std::this_thread::get_id());
        trimmer.request();
        trimmer.request();
        EXPECT_TRUE(trimmer.pending());
        EXPECT_EQ(trimmer.trims(), 1u);
    }
    // Stopped with a request waiting: the trim that was not due is not made.
    EXPECT_EQ(seen.made, 1);

    // Past the gap, a request made after a trim is served too.
    Trims again;
    Trimmer trimmer(0s, again.trim());
    for (int n = 1; n <= 3; ++n) {
        trimmer.request();
        ASSERT_TRUE(zeri::test::eventually([&] { return trimmer.trims() == static_cast<std::uint64_t>(n); }, 60s)) << n;
    }
    EXPECT_FALSE(trimmer.pending());
}

}  // namespace trim_test
