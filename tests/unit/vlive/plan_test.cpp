#include "vlive/plan.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "unit/logger/log_fixture.h"
#include "vlive/registry.h"
#include "vlive/scheduler.h"

// Named, not anonymous: the test files are compiled in batches.
namespace plan_test {

using zeri::vlive::VPlan;

// Plan times are local; UTC makes the expected instants plain numbers.
struct ScopedUtc : zeri::test::ScopedTz {
    ScopedUtc() : ScopedTz("UTC0") {}
};

boost::json::value doc(std::string_view text) {
    auto v = zeri::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value{};
}

constexpr std::uint64_t k20240501_0830 = 1714552200;  // 2024-05-01 08:30:00 UTC

TEST(VlivePlan, ReadsAPlanItem) {
    ScopedUtc utc;
    auto plan = zeri::vlive::to_vplan(doc(R"({
        "id": "p1", "start": {"date": "2024-05-01", "time": "08:30"},
        "file_dir": "/media", "file_name": ["a.mp4", 5, ""], "is_loop": true, "update": 7, "other": 1})"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (VPlan{"p1", k20240501_0830, std::nullopt, "/media", {"a.mp4", "", ""}, true, 7}));
    EXPECT_EQ(plan->end_or_default(), k20240501_0830 + 43200);
}

TEST(VlivePlan, AppliesTheChecksOfAPlanItem) {
    ScopedUtc utc;
    struct Case {
        const char* name;
        const char* item;
        std::optional<VPlan> want;
    };
    const auto plan = [](std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt) {
        return VPlan{"p", start, end, "/d", {}, false, std::nullopt};
    };
    const Case cases[] = {
        {"with an end", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-05-01","time":"09:00"},"file_dir":"/d"})",
         plan(k20240501_0830, k20240501_0830 + 1800)},
        {"end equal to start", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d"})",
         std::nullopt},
        {"end before start", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-04-30","time":"23:00"},"file_dir":"/d"})",
         std::nullopt},
        {"end date without time", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-05-02"},"file_dir":"/d"})",
         std::nullopt},
        {"end time without date", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"time":"09:00"},"file_dir":"/d"})",
         std::nullopt},
        {"empty end object", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"end not a number", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-0A-02","time":"09:00"},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"start not a number", R"({"id":"p","start":{"date":"2024-0A-01","time":"08:30"},"file_dir":"/d"})", plan(0)},
        {"time with seconds", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30:15"},"file_dir":"/d"})",
         std::nullopt},
        {"start without time", R"({"id":"p","start":{"date":"2024-05-01"},"file_dir":"/d"})", std::nullopt},
        {"no start", R"({"id":"p","file_dir":"/d"})", std::nullopt},
        {"start not an object", R"({"id":"p","start":"2024-05-01 08:30","file_dir":"/d"})", std::nullopt},
        {"no id", R"({"start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d"})", std::nullopt},
        {"empty id", R"({"id":"","start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d"})", std::nullopt},
        {"numeric id", R"({"id":1,"start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d"})", std::nullopt},
        {"no file_dir", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"}})", std::nullopt},
        {"empty file_dir", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"file_dir":""})", std::nullopt},
        {"not an object", R"(["p"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeri::vlive::to_vplan(doc(c.item)), c.want);
    }
}

TEST(VlivePlan, ReadsLooseOptionalKeysAsTheirDefaults) {
    ScopedUtc utc;
    const std::string base = R"("id":"p","start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d")";
    struct Case {
        const char* extra;
        bool is_loop;
        std::optional<std::uint64_t> update;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {R"("is_loop":"true")", false, std::nullopt, {}},
        {R"("is_loop":1)", false, std::nullopt, {}},
        {R"("update":-5)", false, std::nullopt, {}},
        {R"("update":1.5)", false, std::nullopt, {}},
        {R"("update":"7")", false, std::nullopt, {}},
        {R"("update":18446744073709551615)", false, 18446744073709551615ull, {}},
        {R"("file_name":"a.mp4")", false, std::nullopt, {}},
        {R"("file_name":[null,"b.ts"])", false, std::nullopt, {"", "b.ts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        auto plan = zeri::vlive::to_vplan(doc("{" + base + "," + c.extra + "}"));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->is_loop, c.is_loop);
        EXPECT_EQ(plan->update, c.update);
        EXPECT_EQ(plan->file_name, c.files);
    }
}

TEST(VliveScheduler, PicksDuePlansAndTheirPublisher) {
    auto& list = zeri::vlive::VLIVE_PLAN_LIST();
    list.clear();
    const auto plan = [](std::string id, std::uint64_t start, std::vector<std::string> files) {
        return VPlan{std::move(id), start, start + 100, "/d", std::move(files), false, std::nullopt};
    };
    list.insert("app/one", {plan("mp4", 1000, {"", "Film.MP4", "more.ts"}), plan("ts", 1000, {"news.Ts", "", "b.ts"}),
                            plan("mkv", 1000, {"clip.mkv"}), plan("none", 1000, {"", ""}),
                            plan("later", 1100, {"a.mp4"})});
    list.insert("noslash", {plan("x", 1000, {"a.mp4"})});

    struct Case {
        std::uint64_t now;
        std::vector<std::string> ids;
    };
    const Case cases[] = {{999, {}}, {1000, {"mp4", "ts"}}, {1099, {"mp4", "ts"}}, {1100, {"later"}}, {1200, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        std::vector<std::string> ids;
        for (const auto& p : zeri::vlive::due_publications(c.now)) ids.push_back(p.plan_id);
        EXPECT_EQ(ids, c.ids);
    }

    auto due = zeri::vlive::due_publications(1000);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].kind, zeri::vlive::PublisherKind::Mp4);
    EXPECT_EQ(due[0].files, std::vector<std::string>{"Film.MP4"});
    EXPECT_EQ(due[0].app_name, "app");
    EXPECT_EQ(due[0].stream_name, "one");
    EXPECT_EQ(due[0].end, 1100u);
    EXPECT_EQ(due[1].kind, zeri::vlive::PublisherKind::Ts);
    EXPECT_EQ(due[1].files, (std::vector<std::string>{"news.Ts", "b.ts"}));
    list.clear();
}

}  // namespace plan_test
