/*
 * Checks how a JSON plan item becomes a VPlan, how local date and time fields become Unix seconds,
 * when a plan is due, and which directories and file names a plan accepts. Most tests loop over a
 * table of inputs and wanted results, with a trace naming the row that failed. Item texts pass
 * through doc into to_vplan, and a refused item comes back as an empty optional. Tests that read
 * dates set their time zone before the first conversion, since the same text names another instant
 * in another zone.
 */
#include "vlive/plan.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace plan_test {

using zeri::vlive::VPlan;

// Plan times are local; UTC makes the expected instants plain numbers.
struct ScopedUtc : zeri::test::ScopedTz {
    ScopedUtc() : ScopedTz("UTC0") {}
};
// Central Europe: 2024-03-31 02:00 -> 03:00 and 2024-10-27 03:00 -> 02:00.
struct ScopedBerlin : zeri::test::ScopedTz {
    // In a POSIX zone string the offset counts westward, so CET-1 lies one hour ahead of UTC, and
    // CEST one more by default. M3.5.0 is the last Sunday of March, at 02:00 when no hour is
    // given; M10.5.0/3 is the last Sunday of October at 03:00 summer time.
    ScopedBerlin() : ScopedTz("CET-1CEST,M3.5.0,M10.5.0/3") {}
};

// Text that does not parse is reported but does not stop the test: the caller gets a null value
// and goes on. An ASSERT could not stand here, as it needs a function that returns void.
boost::json::value doc(std::string_view text) {
    auto v = zeri::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value{};
}

// Midnight UTC of that day is 1714521600, and 8.5 hours add 30600 seconds.
constexpr std::uint64_t k20240501_0830 = 1714552200;  // 2024-05-01 08:30:00 UTC

TEST(VlivePlan, ReadsAPlanItem) {
    ScopedUtc utc;
    // The list holds a number and an empty text on purpose: both become empty names, so the
    // entries keep their positions. The unknown key "other" is ignored.
    auto plan = zeri::vlive::to_vplan(doc(R"({
        "id": "p1", "start": {"date": "2024-05-01", "time": "08:30"},
        "file_dir": "/media", "file_name": ["a.mp4", 5, ""], "is_loop": true, "update": 7, "other": 1})"));
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (VPlan{"p1", k20240501_0830, std::nullopt, "/media", {"a.mp4", "", ""}, true, 7}));
    // Without an end of its own a plan runs for 12 hours, 43200 seconds, from its start.
    EXPECT_EQ(plan->end_or_default(), k20240501_0830 + 43200);
}

TEST(VlivePlan, AppliesTheChecksOfAPlanItem) {
    ScopedUtc utc;
    struct Case {
        const char* name;
        const char* item;
        // Empty means that the whole item is refused; a VPlan is compared field by field with what
        // was read.
        std::optional<VPlan> want;
    };
    // Builds the wanted plan for the accepted rows, which differ only in start and end.
    const auto plan = [](std::uint64_t start, std::optional<std::uint64_t> end = std::nullopt) {
        return VPlan{"p", start, end, "/d", {}, false, std::nullopt};
    };
    // An end counts as absent when neither date nor time is a text with content, or when a part is
    // not a number; an end with just one of the two refuses the item, and so does one not later
    // than the start. A start whose parts are not numbers reads as 0, whereas numbers that name no
    // real date or time, such as month 13 or hour 24, refuse the item.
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
        {"empty end texts, as the routes store no end", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"","time":""},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"end date a number", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":5},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"end not a number", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-0A-02","time":"09:00"},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"start not a number", R"({"id":"p","start":{"date":"2024-0A-01","time":"08:30"},"file_dir":"/d"})", plan(0)},
        {"plus signs are numbers", R"({"id":"p","start":{"date":"2024-+5-01","time":"08:30"},"file_dir":"/d"})",
         plan(k20240501_0830)},
        {"month 13", R"({"id":"p","start":{"date":"2024-13-01","time":"08:30"},"file_dir":"/d"})", std::nullopt},
        {"30 February", R"({"id":"p","start":{"date":"2024-02-30","time":"08:30"},"file_dir":"/d"})", std::nullopt},
        {"hour 24", R"({"id":"p","start":{"date":"2024-05-01","time":"24:00"},"file_dir":"/d"})", std::nullopt},
        {"end on 31 April", R"({"id":"p","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-04-31","time":"09:00"},"file_dir":"/d"})",
         std::nullopt},
        {"before 1970", R"({"id":"p","start":{"date":"1969-12-31","time":"23:59"},"file_dir":"/d"})", std::nullopt},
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
        // Comparing the optionals covers both outcomes at once: two empty ones are equal, and an
        // empty one never equals a plan.
        EXPECT_EQ(zeri::vlive::to_vplan(doc(c.item)), c.want);
    }
}

TEST(VlivePlan, ReadsLooseOptionalKeysAsTheirDefaults) {
    ScopedUtc utc;
    // The outer braces are left off so that each row can add one more key before the object is
    // closed.
    const std::string base = R"("id":"p","start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/d")";
    struct Case {
        const char* extra;
        bool is_loop;
        std::optional<std::uint64_t> update;
        std::vector<std::string> files;
    };
    // A value of the wrong type falls back to the default and does not refuse the item. For
    // update, a negative number, a fraction and a text all read as absent, while the largest
    // 64-bit unsigned value is kept. A null among the file names becomes an empty name, so "b.ts"
    // stays second.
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
        // Stops the test at the first refused row, since the checks below read through the
        // optional.
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->is_loop, c.is_loop);
        EXPECT_EQ(plan->update, c.update);
        EXPECT_EQ(plan->file_name, c.files);
    }
}

// Every local time names one instant, also the ones a clock change skips or repeats.
TEST(VlivePlan, LocalTimesAcrossClockChanges) {
    ScopedBerlin berlin;
    struct Case {
        const char* name;
        int y, mo, d, h, mi;
        // Seconds are unsigned, so a time before 1970 has no value: 23:00 on 1969-12-31 in Berlin
        // would be -7200.
        std::optional<std::uint64_t> want;
    };
    // 02:30 on 31 March does not exist. Taken with the winter offset of one hour it is 01:30 UTC,
    // the same instant as 03:30 summer time, so two rows share 1711848600. In October 02:30 comes
    // twice and the first, still summer time, is chosen; 03:30 that night is therefore 7200
    // seconds later, not 3600.
    const Case cases[] = {
        {"winter", 2024, 3, 31, 1, 30, 1711845000},                   // 00:30 UTC
        {"skipped: read with the offset before the jump", 2024, 3, 31, 2, 30, 1711848600},  // 01:30 UTC
        {"summer after the jump", 2024, 3, 31, 3, 30, 1711848600},
        {"summer", 2024, 5, 1, 8, 30, 1714545000},                    // 06:30 UTC
        {"repeated: the first of the two", 2024, 10, 27, 2, 30, 1729989000},  // 00:30 UTC, not 01:30
        {"winter after the repeat", 2024, 10, 27, 3, 30, 1729996200},
        {"no such day", 2024, 2, 30, 8, 0, std::nullopt},
        {"no such minute", 2024, 5, 1, 8, 60, std::nullopt},
        {"before the epoch", 1969, 12, 31, 23, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zeri::vlive::local_instant(c.y, c.mo, c.d, c.h, c.mi, 0), c.want);
    }
    // The plan reader reads the same instants.
    auto plan = zeri::vlive::to_vplan(doc(
        R"({"id":"p","start":{"date":"2024-03-31","time":"02:30"},"end":{"date":"2024-10-27","time":"02:30"},"file_dir":"/d"})"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->start, 1711848600u);
    // Compares the optional itself, so a missing end fails here too.
    EXPECT_EQ(plan->end, 1729989000u);
}

TEST(VlivePlan, DueFromStartUntilBeforeTheEnd) {
    const VPlan ended{"p", 1000, 1100, "/d", {}, false, std::nullopt};
    // Has no end, so the 12-hour default applies and it is due until 1000 + 43200 = 44200.
    const VPlan open{"p", 1000, std::nullopt, "/d", {}, false, std::nullopt};
    struct Case {
        std::uint64_t now;
        bool ended, open;
    };
    // The moments lie on both sides of each bound: 999 and 1000 for the start, 1099 and 1100 for
    // the given end, 44199 and 44200 for the default one. The start is included and the end is
    // not.
    const Case cases[] = {{0, false, false},   {999, false, false}, {1000, true, true},
                          {1099, true, true},  {1100, false, true}, {1000 + 43199, false, true},
                          {1000 + 43200, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(ended.is_due(c.now), c.ended);
        EXPECT_EQ(open.is_due(c.now), c.open);
    }
}

TEST(VlivePlan, PlacesAPlanMayReadFrom) {
    struct Case {
        std::string_view text;
        bool dir, name;
    };
    // A directory must be absolute and have no ".." as a whole component, so "/media/..x/a" passes
    // and "/media/.." does not. A name must be a single component other than "." and "..". The
    // texts with a NUL give their length, because a string_view made from the bare literal would
    // stop at the NUL and hide it from the check.
    const Case cases[] = {
        {"/media", true, false},
        {"/", true, false},
        {"/media/news/", true, false},
        {"/media/..", false, false},
        {"/media/../etc", false, false},
        {"/../media", false, false},
        {"/media/..x/a", true, false},
        {"/media/x..", true, false},
        {"media", false, true},
        {"./media", false, false},
        {"", false, false},
        {"a.mp4", false, true},
        {"..", false, false},
        {".", false, false},
        {"a/b.mp4", false, false},
        {"..a.ts", false, true},
        {std::string_view("/me\0dia", 7), false, false},
        {std::string_view("a\0.ts", 5), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zeri::vlive::is_plan_dir(c.text), c.dir);
        EXPECT_EQ(zeri::vlive::is_plan_file_name(c.text), c.name);
    }
}

}  // namespace plan_test
