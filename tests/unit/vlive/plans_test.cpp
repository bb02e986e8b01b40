// The tasks that keep VLIVE_PLAN_LIST in step with the channel and plan routes.
#include "vlive/plans.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "core/json.h"
#include "support/scoped_tz.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace upkeep_test {

using namespace zeri::vlive;

VPlan plan(std::string id, std::uint64_t start) { return VPlan{std::move(id), start, std::nullopt, "/d", {}, false, {}}; }

// A stored plan item at a UTC hour of 2024-05-01 (the tests run in UTC).
boost::json::value item(std::string_view id, int hour) {
    // Doubled braces are literal ones in a fmt string. The hour is padded to two digits, so 8
    // gives "08:00", and the empty end texts stand for a plan without an end.
    return boost::json::parse(fmt::format(
        R"({{"file_name":["a.mp4"],"file_dir":"/d","start":{{"date":"2024-05-01","time":"{:02}:00"}},"end":{{"date":"","time":""}},"id":"{}"}})",
        hour, id));
}
// Must agree with item() for the same hour, which holds only while the zone is UTC: at_hour(8) is
// 1714550400, the start read from "08:00".
std::uint64_t at_hour(int hour) { return 1714521600u + static_cast<std::uint64_t>(hour) * 3600; }  // 2024-05-01 00:00 UTC

// "<id>@<start>" of each plan of a channel, or "<none>" without an entry.
std::string plans_of(std::string_view key) {
    auto list = VLIVE_PLAN_LIST().find(key);
    // Keeps a missing entry apart from an entry with no plans, which gives an empty text.
    if (!list) return "<none>";
    std::string out;
    // Plans are written in the order the list holds them, so a wrong sort shows in the comparison.
    for (const auto& p : list->plans()) out += (out.empty() ? "" : " ") + p.id + "@" + std::to_string(p.start);
    return out;
}

// The list is shared by the whole process, so it is cleared on both sides of a test. The zone
// guard is a member, which makes it older than SetUp and lets it outlast TearDown.
class Upkeep : public ::testing::Test {
protected:
    void SetUp() override {
        VLIVE_PLAN_LIST().clear();
        // The id "a" stands here twice, at 8 and at 12, so that a change to the first plan of an
        // id can be told from a change to all of them.
        VLIVE_PLAN_LIST().insert("live/news", {plan("a", at_hour(8)), plan("b", at_hour(10)), plan("a", at_hour(12))});
    }
    void TearDown() override { VLIVE_PLAN_LIST().clear(); }
    zeri::test::ScopedTz utc_{"UTC0"};
};

struct Step {
    const char* name;
    // Called in the test body, after SetUp has filled the list.
    std::function<void()> act;
    std::string news;   // plans of live/news afterwards
    std::string other;  // plans of live/other afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step.
// It names a failed case in place of a dump of the object's bytes.
void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class UpkeepStep : public Upkeep, public ::testing::WithParamInterface<Step> {};

// Both channels are compared after each step, so a change that lands on the wrong key fails as
// well.
TEST_P(UpkeepStep, ChangesTheListsAsExpected) {
    GetParam().act();
    EXPECT_EQ(plans_of("live/news"), GetParam().news);
    EXPECT_EQ(plans_of("live/other"), GetParam().other);
}

// The untouched list: "a@1714550400 b@1714557600 a@1714564800". It is plain arithmetic and needs
// no time zone.
const std::string kNews = "a@" + std::to_string(at_hour(8)) + " b@" + std::to_string(at_hour(10)) + " a@" +
                          std::to_string(at_hour(12));

// Every step starts from the three plans of live/news and no entry for live/other. A stopped
// channel is one without an entry, and adding, saving or deleting a plan there creates none.
// Saving "a" at 11 replaces the plan at 8 and moves it behind "b" at 10, while the "a" at 12
// stays; deleting "a" takes both.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpkeepStep,
    ::testing::Values(
        Step{"add_channel_puts_an_empty_list", [] { add_channel_to_mem("live", "other"); }, kNews, ""},
        Step{"add_channel_over_an_entry_empties_it", [] { add_channel_to_mem("live", "news"); }, "", "<none>"},
        Step{"rename_moves_the_list", [] { update_vchannel_to_mem("live/news", "live/other"); }, "<none>", kNews},
        Step{"rename_of_no_entry_changes_nothing", [] { update_vchannel_to_mem("live/gone", "live/other"); }, kNews,
             "<none>"},
        Step{"rename_replaces_the_list_at_the_new_key",
             [] {
                 // Gives the new key an entry first, so that the rename meets an existing list and
                 // has to replace it.
                 add_channel_to_mem("live", "other");
                 update_vchannel_to_mem("live/news", "live/other");
             },
             "<none>", kNews},
        Step{"delete_channel_drops_the_entry", [] { delete_vchannel_from_mem("live", "news"); }, "<none>", "<none>"},
        Step{"delete_of_no_entry", [] { delete_vchannel_from_mem("live", "other"); }, kNews, "<none>"},
        Step{"start_puts_the_given_list", [] { add_vplan_list_to_mem("live", "other", {plan("x", 1), plan("y", 2)}); },
             kNews, "x@1 y@2"},
        Step{"start_of_an_entry_changes_nothing", [] { add_vplan_list_to_mem("live", "news", {plan("x", 1)}); },
             kNews, "<none>"},
        Step{"add_plan_sorts_it_in_after_equal_starts", [] { add_vplan_to_mem("live", "news", item("c", 10)); },
             "a@" + std::to_string(at_hour(8)) + " b@" + std::to_string(at_hour(10)) + " c@" +
                 std::to_string(at_hour(10)) + " a@" + std::to_string(at_hour(12)),
             "<none>"},
        Step{"add_plan_of_a_stopped_channel", [] { add_vplan_to_mem("live", "other", item("c", 10)); }, kNews,
             "<none>"},
        Step{"add_plan_that_is_no_plan", [] { add_vplan_to_mem("live", "news", boost::json::parse(R"({"id":"c"})")); },
             kNews, "<none>"},
        Step{"save_replaces_the_first_of_the_id_and_sorts", [] { save_vplan_to_mem("live", "news", "a", item("a", 11)); },
             "b@" + std::to_string(at_hour(10)) + " a@" + std::to_string(at_hour(11)) + " a@" +
                 std::to_string(at_hour(12)),
             "<none>"},
        Step{"save_of_an_unknown_id_keeps_the_list", [] { save_vplan_to_mem("live", "news", "z", item("z", 9)); },
             kNews, "<none>"},
        Step{"save_of_a_stopped_channel", [] { save_vplan_to_mem("live", "other", "a", item("a", 9)); }, kNews,
             "<none>"},
        Step{"save_that_is_no_plan", [] { save_vplan_to_mem("live", "news", "a", boost::json::parse("{}")); }, kNews,
             "<none>"},
        Step{"delete_plan_takes_every_plan_of_the_id", [] { delete_vplan_from_mem("live", "news", "a"); },
             "b@" + std::to_string(at_hour(10)), "<none>"},
        Step{"delete_plan_of_an_unknown_id", [] { delete_vplan_from_mem("live", "news", "z"); }, kNews, "<none>"},
        Step{"delete_plan_of_a_stopped_channel", [] { delete_vplan_from_mem("live", "other", "a"); }, kNews,
             "<none>"}));

TEST_F(Upkeep, RenameKeepsTheSameListAndItsLock) {
    auto before = VLIVE_PLAN_LIST().find("live/news");
    update_vchannel_to_mem("live/news", "live/renamed");
    // Compares the handles and not the plans: whoever found the list before the rename must go on
    // sharing it with those who find it under the new key.
    EXPECT_EQ(VLIVE_PLAN_LIST().find("live/renamed"), before);
}

TEST_F(Upkeep, AHolderKeepsARemovedListWhole) {
    auto held = VLIVE_PLAN_LIST().find("live/news");
    delete_vchannel_from_mem("live", "news");
    // Removing the entry takes the list out of the registry but leaves its plans to whoever still
    // holds it.
    EXPECT_EQ(held->plans().size(), 3u);
}

// Steps queued from different threads run one at a time, in the order they were queued.
TEST_F(Upkeep, QueuedStepsRunInTheOrderTheyWereQueued) {
    boost::asio::io_context ctx;
    std::vector<int> order;
    // The step runs after the loop is over, so it takes i by value; order outlives the run and is
    // taken by reference.
    for (int i = 0; i < 50; ++i) schedule_upkeep(ctx.get_executor(), [&order, i] { order.push_back(i); });
    // This pair proves the order by its result: delete and then add leaves an empty list, while
    // add and then delete would leave no entry.
    schedule_upkeep(ctx.get_executor(), [] { delete_vchannel_from_mem("live", "news"); });
    schedule_upkeep(ctx.get_executor(), [] { add_channel_to_mem("live", "news"); });
    EXPECT_TRUE(order.empty());  // nothing runs before the worker does
    // Runs the queued steps on this thread and returns when none are left, so order can be read
    // afterwards without a lock.
    ctx.run();
    // An ASSERT, as the loop below indexes up to 49.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(plans_of("live/news"), "");
}

}  // namespace upkeep_test
