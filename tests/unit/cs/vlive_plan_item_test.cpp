// The broadcast plan item: its stored key order and the overlap test on instants.
#include "cs/vlive/plan_item.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vlive_plan_item_test {

using zeri::cs::vlive::dt_is_across;
using zeri::cs::vlive::make_plan_item;
using zeri::cs::vlive::PlanRoute;
using zeri::cs::vlive::PlanWindow;

// Checks when two broadcast plans collide and how a request body is reshaped into a stored plan.
// `dt_is_across` compares a window of epoch seconds with stored items whose dates and times are
// texts, so those tests pin the time zone to UTC. `make_plan_item` takes the body, the route and
// an id, and its result is compared as compact JSON, where key order counts.
constexpr std::uint64_t kDay = 1714521600;  // 2024-05-01 00:00 UTC
// Gives epoch seconds on that day: `at(9, 59)` is kDay + 32400 + 3540.
constexpr std::uint64_t at(int hour, int minute = 0) {
    return kDay + static_cast<std::uint64_t>(hour) * 3600 + static_cast<std::uint64_t>(minute) * 60;
}

// A stored item of 2024-05-01 from `from` to `to` ("" for no end).
boost::json::value item(std::string_view id, std::string_view from, std::string_view to) {
    // Doubled braces are fmt's escape for literal ones. Without an end both its date and its time
    // become empty texts, the form an open plan is stored in.
    return boost::json::parse(fmt::format(
        R"({{"file_name":["a.ts"],"file_dir":"/m","start":{{"date":"2024-05-01","time":"{}"}},"end":{{"date":"{}","time":"{}"}},"id":"{}"}})",
        from, to.empty() ? "" : "2024-05-01", to, id));
}

TEST(VlivePlanItem, OverlapIsDecidedOnInstants) {
    // The stored texts carry no zone and are read as local time. In another zone they would no
    // longer match the instants built from `kDay`.
    zeri::test::ScopedTz utc("UTC0");
    // 43200 seconds are twelve hours, the length a plan without an end is given, so this window
    // runs from 09:00 to 21:00.
    const PlanWindow open_at_9{at(9), at(9) + 43200};
    struct Case {
        const char* name;
        boost::json::array plans;
        PlanWindow window;
        bool conflict;
    };
    // The end of a plan is exclusive. Against 08:00 to 10:00, a window starting at 10:00 is free
    // and one starting at 09:59 collides. An open plan from 08:00 lasts until 20:00, so 20:00 is
    // free and 19:59 is not. The items in the last case would overlap the window if they counted;
    // they lack an id, write the hour with one digit or are no objects, and are skipped without an
    // error.
    const Case cases[] = {
        {"after, touching", {item("p", "08:00", "10:00")}, {at(10), at(11)}, false},
        {"starts inside", {item("p", "08:00", "10:00")}, {at(9, 59), at(11)}, true},
        {"before, touching", {item("p", "08:00", "10:00")}, {at(7), at(8)}, false},
        {"around", {item("p", "08:00", "10:00")}, {at(7), at(12)}, true},
        {"equal start", {item("p", "08:00", "10:00")}, {at(8), at(8, 30)}, true},
        {"equal end", {item("p", "08:00", "10:00")}, {at(9), at(10)}, true},
        {"inside", {item("p", "08:00", "10:00")}, {at(8, 30), at(9)}, true},
        {"two open plans twelve hours apart", {item("p", "08:00", "")}, {at(20), at(20) + 43200}, false},
        {"two open plans closer", {item("p", "08:00", "")}, open_at_9, true},
        {"open plan inside an ended one", {item("p", "08:00", "10:00")}, open_at_9, true},
        {"open plan after an ended one", {item("p", "08:00", "10:00")}, {at(10), at(10) + 43200}, false},
        {"ends before an open plan", {item("p", "10:00", "")}, {at(8), at(10)}, false},
        {"runs into an open plan", {item("p", "10:00", "")}, {at(8), at(10, 1)}, true},
        {"starts within an open plan's twelve hours", {item("p", "08:00", "")}, {at(19, 59), at(21)}, true},
        {"only the first conflict counts", {item("a", "01:00", "02:00"), item("b", "08:00", "10:00")}, {at(9), at(11)}, true},
        {"items that make no plan are no obstacle",
         {boost::json::parse(R"({"id":"x","start":{"date":"2024-05-01","time":"8:00"},"file_dir":"/m"})"),
          boost::json::parse(R"({"start":{"date":"2024-05-01","time":"08:00"},"file_dir":"/m"})"), 5, "text"},
         {at(8), at(9)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dt_is_across(c.plans, c.window), c.conflict);
    }
}

TEST(VlivePlanItem, TheEditedPlanIsNotComparedWithItself) {
    zeri::test::ScopedTz utc("UTC0");
    // Two items share the id "p", and both must be skipped when "p" is being edited, not just the
    // first.
    const boost::json::array plans{item("p", "08:00", "10:00"), item("p", "09:00", "09:30"), item("q", "12:00", "13:00")};
    // From 08:00 to 10:00 only the "p" items overlap, so leaving them out frees the window.
    // Extending it to 12:30 reaches "q", which still counts.
    EXPECT_FALSE(dt_is_across(plans, {at(8), at(10)}, "p"));
    EXPECT_TRUE(dt_is_across(plans, {at(8), at(12, 30)}, "p"));
    EXPECT_TRUE(dt_is_across(plans, {at(8), at(10)}, "q"));
    // An id that matches no item excludes nothing, so the check falls back to comparing all of
    // them.
    EXPECT_TRUE(dt_is_across(plans, {at(8), at(10)}, "unknown"));
}

TEST(VlivePlanItem, StoredKeyOrder) {
    struct Case {
        const char* name;
        PlanRoute route;
        const char* body;
        const char* stored;
    };
    // The order follows from removals that move the last key into the gap, as Boost.JSON's `erase`
    // does. In the first case dropping `channel_id` pulls `file_name` to the front, and dropping
    // `start_date` pulls `file_dir` to second place. The new keys are then appended, while
    // `start`, `end` or `id` already in the body are overwritten where they stand. A removal that
    // keeps the order would give a different stored text.
    const Case cases[] = {
        {"add", PlanRoute::Add,
         R"({"channel_id":"c","start_date":"2024-05-01","start_time":"08:30","end_date":"","end_time":"","file_dir":"/m","file_name":["a.ts"]})",
         R"({"file_name":["a.ts"],"file_dir":"/m","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"","time":""},"id":"ID"})"},
        {"add with is_loop last", PlanRoute::Add,
         R"({"channel_id":"c","start_date":"2024-05-01","start_time":"08:30","end_date":"","end_time":"","file_dir":"/m","file_name":["a.ts"],"is_loop":true})",
         R"({"is_loop":true,"file_name":["a.ts"],"file_dir":"/m","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"","time":""},"id":"ID"})"},
        {"add without an end, an end of another kind", PlanRoute::Add,
         R"({"channel_id":"c","start_date":"2024-05-01","start_time":"08:30","file_dir":"/m","file_name":["a.ts"],"end_date":5})",
         R"({"file_dir":"/m","file_name":["a.ts"],"start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"","time":""},"id":"ID"})"},
        {"add with start, end and id of its own", PlanRoute::Add,
         R"({"id":7,"end":"x","channel_id":"c","start":[1],"start_date":"2024-05-01","start_time":"08:30","file_dir":"/m","file_name":["a.ts"]})",
         R"({"id":"ID","end":{"date":"","time":""},"file_name":["a.ts"],"start":{"date":"2024-05-01","time":"08:30"},"file_dir":"/m"})"},
        {"edit", PlanRoute::Edit,
         R"({"start_date":"2024-05-01","start_time":"08:30","end_date":"2024-05-01","end_time":"09:00","file_dir":"/m","file_name":["a.ts"]})",
         R"({"file_name":["a.ts"],"file_dir":"/m","id":"ID","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"2024-05-01","time":"09:00"},"update":42})"},
        {"edit keeps a channel_id", PlanRoute::Edit,
         R"({"channel_id":"c","start_date":"2024-05-01","start_time":"08:30","file_dir":"/m","file_name":["a.ts"],"update":"old"})",
         R"({"channel_id":"c","update":42,"file_name":["a.ts"],"file_dir":"/m","id":"ID","start":{"date":"2024-05-01","time":"08:30"},"end":{"date":"","time":""}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number 42 is passed for edits only and ends up as `update`: appended last when the
        // body has none, otherwise replacing the old value in place. Edits also keep a
        // `channel_id`, which the add route removes.
        auto stored = make_plan_item(boost::json::parse(c.body).as_object(), c.route, "ID",
                                     c.route == PlanRoute::Edit ? std::optional<std::uint64_t>(42) : std::nullopt);
        EXPECT_EQ(zeri::json::compact(stored), c.stored);
    }
}

}  // namespace vlive_plan_item_test
