// The console's audience figures: sessions counted per file, the ten largest, filled to ten.
#include "ws/vod/statistic.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

// Named, not anonymous: the test files are compiled in batches.
namespace vod_statistic_test {

using zeri::common::M3u8Session;
using zeri::ws::vod::AudienceCount;
using zeri::ws::vod::FileAudience;

// The counts depend on application and file only, so the remaining fields stay empty.
M3u8Session session(std::string app, std::string file) { return {std::move(app), std::move(file), "", {}}; }

using Top = std::vector<std::pair<std::string, std::uint32_t>>;

// The counted entries before the fillers, and a check that the fillers are what they must be.
Top counted(const zeri::ws::vod::HlsAudience& a) {
    // Not ASSERT_EQ, which needs a function returning void.
    EXPECT_EQ(a.top10.size(), 10u);
    Top out;
    bool filling = false;
    for (const FileAudience& f : a.top10) {
        // Both parts must hold, so a file really named "---" with sessions still counts as an
        // entry.
        if (f.file_name == "---" && f.number == 0) {
            filling = true;
            continue;
        }
        EXPECT_FALSE(filling) << "a file after a filler: " << f.file_name;
        out.emplace_back(f.file_name, f.number);
    }
    return out;
}

// Entries are ordered by falling count, and equal counts by which file was met first. The number
// covers the sessions of files that did not make the ten as well. Without an application the whole
// server is counted.
TEST(VodAudience, CountsPerFileMostFirstTiesInOrderOfMeeting) {
    struct Case {
        const char* name;
        std::vector<M3u8Session> sessions;
        std::optional<std::string> app;
        std::uint32_t number;
        Top top;
    };
    // Twelve files with one session each: the number stays 12 while f0.ts to f9.ts are listed.
    // Sorting ties by name would put f10.ts and f11.ts ahead of f2.ts.
    std::vector<M3u8Session> twelve;
    Top first_ten;
    for (int i = 0; i < 12; ++i) {
        twelve.push_back(session("vod", fmt::format("f{}.ts", i)));
        if (i < 10) first_ten.emplace_back(fmt::format("f{}.ts", i), 1);
    }
    // In the ties case a reaches two sessions before b does, yet b comes first because it was met
    // first; d overtakes both with three.
    const Case cases[] = {
        {"nothing open", {}, std::string("vod"), 0, {}},
        {"nothing open, server", {}, std::nullopt, 0, {}},
        {"three and one",
         {session("vod", "b.ts"), session("vod", "a.mp4"), session("other", "a.mp4"), session("vod", "a.mp4"),
          session("vod", "a.mp4")},
         std::string("vod"),
         4,
         {{"a.mp4", 3}, {"b.ts", 1}}},
        {"twelve files, ten kept in the order met", twelve, std::string("vod"), 12, first_ten},
        {"ties keep the order of first meeting",
         {session("v", "b"), session("v", "a"), session("v", "c"), session("v", "a"), session("v", "b"),
          session("v", "d"), session("v", "d"), session("v", "d")},
         std::string("v"),
         8,
         {{"d", 3}, {"b", 2}, {"a", 2}, {"c", 1}}},
        // in the server's figures one path under two applications is one entry
        {"server, same path in two applications",
         {session("v1", "movies/a.mp4"), session("v2", "movies/a.mp4"), session("v2", "b.ts")},
         std::nullopt,
         3,
         {{"movies/a.mp4", 2}, {"b.ts", 1}}},
        {"a name with no sessions", {session("v1", "a.ts")}, std::string("none"), 0, {}},
        // names are compared byte for byte
        {"no case folding", {session("Vod", "a.ts")}, std::string("vod"), 0, {}},
    };
    for (const auto& c : cases) {
        AudienceCount count(c.app);
        for (const auto& s : c.sessions) count.add(s);
        // result() is called on an rvalue and ends the counter's use, so each case builds its own.
        const auto result = std::move(count).result();
        EXPECT_EQ(result.number, c.number) << c.name;
        EXPECT_EQ(counted(result), c.top) << c.name;
    }
}

// The session list is shared by the whole process, so it is emptied before and after; leftovers
// would change the totals.
TEST(VodAudience, RegistryWalkSeesEverySessionOnce) {
    auto& list = zeri::common::VOD_SESSION_LIST();
    list.clear();
    // Odd i goes to v1, which gives 12 of the 25 sessions. i % 5 spreads them over five files, so
    // f0.ts gets i = 0, 5, 10, 15 and 20, from both applications.
    for (int i = 0; i < 25; ++i)
        list.put(fmt::format("id{}", i), session(i % 2 ? "v1" : "v2", fmt::format("f{}.ts", i % 5)));
    std::map<std::string, std::string> walked;
    // emplace ignores an id it already has, so this finds missed sessions; one visited twice would
    // show in everyone.number instead.
    list.for_each([&](const std::string& id, const M3u8Session& s) { walked.emplace(id, s.app_name); });
    EXPECT_EQ(walked.size(), 25u);
    // One walk feeds both counters, and v1 itself drops the sessions of the other application.
    AudienceCount all(std::nullopt), v1(std::string("v1"));
    list.for_each([&](const std::string&, const M3u8Session& s) {
        all.add(s);
        v1.add(s);
    });
    const auto everyone = std::move(all).result();
    const auto of_v1 = std::move(v1).result();
    EXPECT_EQ(everyone.number, 25u);
    EXPECT_EQ(of_v1.number, 12u);
    // five files of five sessions each
    EXPECT_EQ(counted(everyone).size(), 5u);
    // Five per file holds only if the sessions of v1 and v2 are merged under the same file name.
    for (const auto& [file, n] : counted(everyone)) EXPECT_EQ(n, 5u) << file;
    list.clear();
}

}  // namespace vod_statistic_test
