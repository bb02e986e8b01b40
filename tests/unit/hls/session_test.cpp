#include "hls/session.h"

#include <gtest/gtest.h>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VodSessions, SweepRemovesSessionsIdleThirtySecondsOrMore) {
    auto& list = zeri::common::VOD_SESSION_LIST();
    list.clear();
    const auto now = std::chrono::steady_clock::now();
    const std::pair<const char*, std::chrono::milliseconds> ages[] = {
        {"fresh", 0ms}, {"almost", 29999ms}, {"exactly", 30000ms}, {"old", 31000ms}};
    for (const auto& [id, age] : ages) list.put(id, {"vod", "a/b.ts", "", now - age});

    EXPECT_EQ(list.remove_idle(now), 2u);
    EXPECT_TRUE(list.get("fresh"));
    EXPECT_TRUE(list.get("almost"));
    EXPECT_FALSE(list.get("exactly"));
    EXPECT_FALSE(list.get("old"));

    // An access moves the session's deadline.
    ASSERT_TRUE(list.touch("almost", now + 10s));
    EXPECT_EQ(list.remove_idle(now + 35s), 1u);
    EXPECT_TRUE(list.get("almost"));
    EXPECT_FALSE(list.get("fresh"));
    list.clear();
}

}  // namespace session_test
