// What the per-thread caches keep of application documents, and when they let go.
#include <gtest/gtest.h>

#include "common/doc_cache.h"

namespace {

using zeri::common::PerVersion;
using Doc = std::shared_ptr<const boost::json::value>;

Doc doc(int n) { return std::make_shared<const boost::json::value>(boost::json::object{{"n", n}}); }

TEST(PerVersion, KeepsOneEntryPerVersionAndLetsAnOlderVersionGo) {
    PerVersion<int, 8> cache;
    Doc a1 = doc(1), b1 = doc(2);
    cache.of(a1, "a") = 10;
    cache.of(b1, "b") = 20;
    EXPECT_EQ(cache.of(a1, "a"), 10);
    EXPECT_EQ(cache.of(b1, "b"), 20);

    // A new version of "a": a fresh entry, and the old document is no longer held.
    std::weak_ptr<const boost::json::value> old = a1;
    Doc a2 = doc(3);
    EXPECT_EQ(cache.of(a2, "a"), 0);
    a1.reset();
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(cache.of(b1, "b"), 20);  // other applications keep theirs
}

TEST(PerVersion, DropsEverythingPastItsLimit) {
    PerVersion<int, 2> cache;
    Doc a = doc(1), b = doc(2), c = doc(3);
    cache.of(a, "a") = 1;
    cache.of(b, "b") = 2;
    cache.of(c, "c") = 3;
    EXPECT_EQ(cache.of(c, "c"), 3);
    EXPECT_EQ(cache.of(a, "a"), 0);
}

}  // namespace
