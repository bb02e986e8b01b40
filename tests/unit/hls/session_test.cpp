/*
 * Checks how a list of VOD sessions drops its entries: by a sweep over idle time, and by the
 * bounds that put enforces for one client address and for the whole list. The tests drive a list
 * through put, touch, remove and remove_idle with clock values they pass in, so nothing has to
 * sleep, and then look at which ids are left. When a bound is hit, the order of the calls decides
 * who goes, and a touch moves a session to the recent end. The first test works on the shared
 * list, the others build their own.
 */
#include "hls/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace session_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VodSessions, SweepRemovesSessionsIdleThirtySecondsOrMore) {
    auto& list = zeri::common::VOD_SESSION_LIST();
    // The shared list outlives this test, so it is emptied here and again at the end; a leftover
    // idle session would raise the count that remove_idle returns.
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
    // By now + 35s "almost" was last used 25 s ago and stays, while "fresh" has been idle for 35 s
    // and goes.
    EXPECT_EQ(list.remove_idle(now + 35s), 1u);
    EXPECT_TRUE(list.get("almost"));
    EXPECT_FALSE(list.get("fresh"));
    list.clear();
}

using zeri::common::M3u8Session;
using zeri::common::VodSessionList;

// Sorts the ids so that a comparison does not depend on the order in which for_each visits;
// expected lists must be written in sorted order too.
std::vector<std::string> ids_of(const VodSessionList& list) {
    std::vector<std::string> ids;
    list.for_each([&](const std::string& id, const M3u8Session&) { ids.push_back(id); });
    std::ranges::sort(ids);
    return ids;
}

// One address opening playlists in a loop: every one is opened, its oldest idle ones go.
TEST(VodSessions, OneAddressHoldsAtMostItsBound) {
    VodSessionList list;
    const auto now = std::chrono::steady_clock::now();
    list.put("other", {"vod", "a.ts", "", now}, "10.0.0.2");
    for (std::size_t k = 0; k < zeri::common::kVodSessionsPerClient + 10; ++k) {
        list.put(fmt::format("s{:04}", k), {"vod", "a.ts", "", now}, "10.0.0.1");
        // A session in use is not idle: it stays.
        if (k + 1 == zeri::common::kVodSessionsPerClient) { ASSERT_TRUE(list.touch("s0001", now)); }
    }
    // The one above the bound is "other": a session of another address does not count towards this
    // one's limit. The ten puts past the bound pushed out s0000 and s0002 to s0010, and skipped
    // s0001 because it was touched right after the bound was reached.
    EXPECT_EQ(list.size(), zeri::common::kVodSessionsPerClient + 1);
    for (const char* gone : {"s0000", "s0002", "s0010"}) EXPECT_FALSE(list.touch(gone, now)) << gone;
    for (const char* kept : {"s0001", "s0011", "s1009", "other"}) EXPECT_TRUE(list.get(kept)) << kept;
    // A session opened again under its id is still one.
    list.put("s1009", {"vod", "b.ts", "", now}, "10.0.0.1");
    EXPECT_EQ(list.size(), zeri::common::kVodSessionsPerClient + 1);
    EXPECT_EQ(list.get("s1009")->relative_path, "b.ts");
}

TEST(VodSessions, BoundsGiveWayToTheLeastRecentlyUsed) {
    // Each put and touch in the table passes this same time, so recency has to come from the order
    // of the calls, not from comparing time stamps.
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // "put <id> <client> [<peer>]", "touch <id>", "remove <id>"
        std::vector<std::string> want;
    } cases[] = {
        {"an address at its bound loses its least recent", {"put a1 A", "put a2 A", "put b1 B", "put a3 A"},
         {"a2", "a3", "b1"}},
        {"a touch makes it recent", {"put a1 A", "put a2 A", "touch a1", "put a3 A"}, {"a1", "a3"}},
        {"all at the bound: the least recent of all goes", {"put a1 A", "put b1 B", "put c1 C", "put d1 D", "put e1 E"},
         {"b1", "c1", "d1", "e1"}},
        {"whose session goes is the least recent of all", {"put a1 A", "put b1 B", "put c1 C", "touch a1", "put a2 A",
                                                           "put d1 D"},
         {"a1", "a2", "c1", "d1"}},
        {"a removed session frees its place", {"put a1 A", "put a2 A", "remove a1", "put a3 A"}, {"a2", "a3"}},
        {"the same id again replaces, also for another address", {"put x A", "put x B", "put b1 B"}, {"b1", "x"}},
        // At the bound of all, the connection's address that holds the most gives one up: a peer
        // that makes up forwarded addresses pushes out its own sessions, not another's.
        {"a peer rotating its clients loses its own least recent",
         {"put v V P2", "put r1 R1 P1", "put r2 R2 P1", "put r3 R3 P1", "put r4 R4 P1", "put r5 R5 P1"},
         {"r3", "r4", "r5", "v"}},
        {"behind one peer: the least recent of all",
         {"put a1 A P", "put b1 B P", "put c1 C P", "touch a1", "put d1 D P", "put e1 E P"}, {"a1", "c1", "d1", "e1"}},
        {"the peer that holds the most, not the least recent session's",
         {"put v V P3", "put a1 A1 P1", "put b1 B1 P2", "put a2 A2 P1", "put b2 B2 P2", "put c C P3"},
         {"a2", "b2", "c", "v"}},
        {"equal holdings: the peer whose least recent is oldest",
         {"put a1 A1 P1", "put a2 A2 P1", "put b1 B1 P2", "put b2 B2 P2", "touch a1", "put c C P3"},
         {"a1", "b1", "b2", "c"}},
        {"a touch moves the peer back in line",
         {"put a1 A1 P1", "put a2 A2 P1", "put b1 B1 P2", "put b2 B2 P2", "touch a1", "touch a2", "put c C P3"},
         {"a1", "a2", "b2", "c"}},
        {"removed sessions count no more",
         {"put a1 A1 P1", "put a2 A2 P1", "put a3 A3 P1", "put b1 B1 P2", "remove a1", "remove a2", "put b2 B2 P2",
          "put b3 B3 P2", "put c C P3"},
         {"a3", "b2", "b3", "c"}},
        {"the same id again moves to the new peer",
         {"put x X P1", "put a1 A1 P1", "put a2 A2 P1", "put x X P2", "put b1 B1 P2", "put c C P3"},
         {"a2", "b1", "c", "x"}},
        {"a client at its own bound gives way first, whatever its peer",
         {"put a1 A P1", "put b1 B P1", "put b2 B2 P1", "put a2 A P2", "put a3 A P2"}, {"a2", "a3", "b1", "b2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two sessions for one client and four in all, so a few steps reach either bound. In the
        // case of the peer that holds the most, b2 makes P1 give up a1, as P1 holds two; c then
        // makes P2, by now holding b1 and b2, give up b1. The older v survives both.
        VodSessionList list(2, 4);
        for (const auto& step : c.steps) {
            std::istringstream words(step);
            std::string op, id, client, peer;
            // A step with fewer words leaves client or peer as an empty string.
            words >> op >> id >> client >> peer;
            if (op == "put") list.put(id, {"vod", "a.ts", "", now}, client, peer);
            if (op == "touch") { ASSERT_TRUE(list.touch(id, now)) << step; }
            if (op == "remove") { ASSERT_TRUE(list.remove(id)) << step; }
        }
        EXPECT_EQ(ids_of(list), c.want);
    }
    // The sweep keeps the bookkeeping of what it removes.
    VodSessionList list(2, 4);
    list.put("old", {"vod", "a.ts", "", now - 40s}, "A");
    list.put("new", {"vod", "a.ts", "", now}, "A");
    EXPECT_EQ(list.remove_idle(now), 1u);
    // Client A holds only "new" after the sweep, so this one fits. Were "old" still counted, the
    // put would push out "new".
    list.put("newer", {"vod", "a.ts", "", now}, "A");
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"new", "newer"}));
    // The sweep leaves the line as it leaves the sessions.
    VodSessionList peers(2, 4);
    for (const char* id : {"o1", "o2", "o3"}) peers.put(id, {"vod", "a.ts", "", now - 40s}, id, "P1");
    peers.put("n1", {"vod", "a.ts", "", now}, "N1", "P2");
    EXPECT_EQ(peers.remove_idle(now), 3u);
    // n1, n2, n3 and m1 fill the list, then m2 costs P2 its oldest, n1, as P2 holds three. A stale
    // count of three for P1 would spoil that choice.
    for (const char* id : {"n2", "n3", "m1", "m2"}) peers.put(id, {"vod", "a.ts", "", now}, id, id[0] == 'n' ? "P2" : "P3");
    EXPECT_EQ(ids_of(peers), (std::vector<std::string>{"m1", "m2", "n2", "n3"}));
}

}  // namespace session_test
