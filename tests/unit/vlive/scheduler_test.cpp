// The scheduler's pass, with a publisher that records what it is started with.
#include "vlive/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "core/json.h"
#include "support/scoped_tz.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace scheduler_test {

using namespace zeri::vlive;

// Publishers that note each start and return at once (or fail).
struct Recorder {
    std::vector<Publication> started;
    bool fail = false;  // when set, publishers throw once started

    // The lambda captures this, so the Recorder has to outlive each publisher made from it.
    Publisher publisher() {
        return [this](Publication p) -> zeri::core::Task<void> {
            // The copy shares the publication's claim. A channel that goes free while the record
            // still exists was therefore released when its publisher ended, not by the last
            // reference going away.
            started.push_back(p);
            // Thrown after the record is made, so a failing publisher still counts as started.
            if (fail) throw std::runtime_error("publisher failed");
            co_return;
        };
    }
    // Both kinds feed one record, so ids() shows what started but not which kind of publisher was
    // chosen. Tests that care about the kind use two Recorders.
    Publishers both() { return {publisher(), publisher()}; }
    // Flattens each start to one comparable string, such as "live/one:early" for plan "early" on
    // channel "live/one".
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& p : started) out.push_back(p.app_name + "/" + p.stream_name + ":" + p.plan_id);
        return out;
    }
};

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        // Both lists are shared by every test in the process, so they are emptied before and after
        // each one. A leftover plan would start in another test's pass, and a leftover claim would
        // block its channel.
        VLIVE_PLAN_LIST().clear();
        VLIVE_CHANNEL_STATUS_LIST().clear();
    }
    void TearDown() override {
        VLIVE_PLAN_LIST().clear();
        VLIVE_CHANNEL_STATUS_LIST().clear();
    }
    // One pass; the publishers it spawned run to their end.
    void pass(std::uint64_t now, const Publishers& publishers) {
        // tick only spawns: the publishers are queued on the context and do nothing until it is
        // run.
        tick(now, target_, publishers, ctx_.get_executor());
        ctx_.run();
        // run() leaves the context stopped once it is out of work. Without the restart, the next
        // pass would spawn publishers that never run.
        ctx_.restart();
    }
    // A plan with an explicit end that does not loop. Tests that need no end or a loop build the
    // VPlan themselves.
    static VPlan plan(std::string id, std::uint64_t start, std::uint64_t end, std::vector<std::string> files,
                      std::string dir = "/media") {
        return VPlan{std::move(id), start, end, std::move(dir), std::move(files), false, std::nullopt};
    }
    boost::asio::io_context ctx_;
    RtmpTarget target_{"10.0.0.9", 1936, 100, 200};
    Recorder rec_;
};

// A plan is due from its start up to, but not including, its end. On live/one the early plan runs
// 1000 to 1100 and the late one 1100 to 1200, so at 1099 early starts and at 1100 late does, with
// no instant shared or left out.
TEST_F(Scheduler, StartsTheFirstDuePlanOfEachIdleChannel) {
    VLIVE_PLAN_LIST().insert("live/one", {plan("early", 1000, 1100, {"a.mp4"}), plan("late", 1100, 1200, {"b.ts"})});
    VLIVE_PLAN_LIST().insert("live/two", {plan("two", 1050, 1150, {"c.ts"})});
    struct Case {
        std::uint64_t now;
        std::vector<std::string> started;
    };
    const Case cases[] = {
        {999, {}},
        {1000, {"live/one:early"}},
        {1050, {"live/one:early", "live/two:two"}},
        {1099, {"live/one:early", "live/two:two"}},
        {1100, {"live/one:late", "live/two:two"}},
        {1150, {"live/one:late"}},
        {1200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // The record is emptied but the plans stay: each case is a fresh pass over the same list,
        // and a plan still due starts again because its last publisher has returned.
        rec_.started.clear();
        pass(c.now, rec_.both());
        EXPECT_EQ(rec_.ids(), c.started);
        EXPECT_EQ(VLIVE_CHANNEL_STATUS_LIST().size(), 0u);  // every publisher has returned
    }
}

// The first non-empty name picks the publisher by its extension, in upper or lower case. The names
// that publisher would open must all be plain file names, or nothing starts.
TEST_F(Scheduler, HandsThePlanAndTargetToThePublisherOfItsFirstName) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<PublisherKind> kind;
        std::vector<std::string> handed;
    };
    // In the first case the empty name is skipped, Film.MP4 selects the mp4 publisher, and more.ts
    // is dropped. The same bad name x/b.ts rejects the plan after a.ts, where every name is handed
    // on, but not after a.mp4, where only the first is.
    const Case cases[] = {
        {"mp4 gets its first file alone", {"", "Film.MP4", "more.ts"}, PublisherKind::Mp4, {"Film.MP4"}},
        {"ts gets every non-empty name", {"news.Ts", "", "b.ts", "c.mp4"}, PublisherKind::Ts, {"news.Ts", "b.ts", "c.mp4"}},
        {"neither kind", {"clip.mkv", "a.mp4"}, std::nullopt, {}},
        {"a name that only ends like one", {"mp4"}, std::nullopt, {}},
        {"no names", {"", ""}, std::nullopt, {}},
        {"a name with a slash", {"../a.mp4"}, std::nullopt, {}},
        {"a later name with a slash", {"a.ts", "x/b.ts"}, std::nullopt, {}},
        {"a later bad name the mp4 publisher never opens", {"a.mp4", "x/b.ts"}, PublisherKind::Mp4, {"a.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VLIVE_PLAN_LIST().clear();
        rec_.started.clear();
        VLIVE_PLAN_LIST().insert("app/stream", {VPlan{"p", 1000, std::nullopt, "/media", c.files, true, 5}});
        // One recorder per kind, so a start at the wrong publisher shows.
        Recorder mp4, ts;
        pass(1000, {mp4.publisher(), ts.publisher()});
        // Counts both recorders together: one start for a usable plan, none otherwise. If the
        // wrong kind ran, the at(0) below throws and the case still fails.
        ASSERT_EQ(mp4.started.size() + ts.started.size(), c.kind ? 1u : 0u);
        if (!c.kind) continue;
        const auto& p = *c.kind == PublisherKind::Mp4 ? mp4.started.at(0) : ts.started.at(0);
        EXPECT_EQ(p.kind, *c.kind);
        EXPECT_EQ(p.files, c.handed);
        EXPECT_EQ(p.app_name, "app");
        EXPECT_EQ(p.stream_name, "stream");
        EXPECT_EQ(p.plan_id, "p");
        EXPECT_EQ(p.file_dir, "/media");
        // The plan has no end, so it gets 43200 s from its start: 1000 becomes 44200.
        EXPECT_EQ(p.end, 1000u + 43200u);
        EXPECT_TRUE(p.is_loop);
        EXPECT_EQ(p.target, target_);
        ASSERT_TRUE(p.claim);
        EXPECT_EQ(p.claim->key(), "app/stream");
    }
}

// Every plan here is due at 1000, so only its form can keep it from starting: a channel key that
// does not split into app and stream, a directory that is relative, empty or has a ".." part, or
// an empty id. The good channel shows that bad ones do not stop the pass.
TEST_F(Scheduler, PassesOverWhatCannotBePublished) {
    VLIVE_PLAN_LIST().insert("noslash", {plan("x", 1000, 1100, {"a.mp4"})});
    VLIVE_PLAN_LIST().insert("live/relative", {plan("x", 1000, 1100, {"a.mp4"}, "media")});
    VLIVE_PLAN_LIST().insert("live/dotdot", {plan("x", 1000, 1100, {"a.mp4"}, "/media/../etc")});
    VLIVE_PLAN_LIST().insert("live/nodir", {plan("x", 1000, 1100, {"a.mp4"}, "")});
    VLIVE_PLAN_LIST().insert("live/noid", {plan("", 1000, 1100, {"a.mp4"})});
    VLIVE_PLAN_LIST().insert("live/ok", {plan("x", 1000, 1100, {"a.mp4"})});
    pass(1000, rec_.both());
    EXPECT_EQ(rec_.ids(), std::vector<std::string>{"live/ok:x"});
}

TEST_F(Scheduler, AKindWithoutPublisherStartsNothingAndClaimsNothing) {
    VLIVE_PLAN_LIST().insert("live/ts", {plan("x", 1000, 1100, {"a.ts"})});
    // Calls tick directly so the status list can be read before anything queued has run. A claim
    // taken here would have no publisher whose end could release it.
    tick(1000, target_, {rec_.publisher(), {}}, ctx_.get_executor());
    EXPECT_EQ(VLIVE_CHANNEL_STATUS_LIST().size(), 0u);
    ctx_.run();
    EXPECT_TRUE(rec_.started.empty());
}

// The claim is taken when the publisher is spawned, so passes that come before it runs, or while
// it waits for a slow engine, start no second one; it goes when the publisher ends.
TEST_F(Scheduler, AChannelHasOnePublisherAtATime) {
    // Both plans are due at once and of different kinds. The first in the list wins, and the other
    // kind does not start beside it.
    VLIVE_PLAN_LIST().insert("live/one", {plan("a", 1000, 2000, {"a.mp4"}), plan("b", 1000, 2000, {"b.ts"})});
    tick(1000, target_, rec_.both(), ctx_.get_executor());
    EXPECT_TRUE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));
    // The context has not run since the first tick, so the first publisher is still only queued;
    // the claim alone holds these two passes back.
    tick(1005, target_, rec_.both(), ctx_.get_executor());
    tick(1010, target_, rec_.both(), ctx_.get_executor());
    ctx_.run();
    ctx_.restart();
    EXPECT_EQ(rec_.ids(), std::vector<std::string>{"live/one:a"});
    EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));

    // Free again: the next pass starts it anew.
    pass(1015, rec_.both());
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(rec_.ids(), (std::vector<std::string>{"live/one:a", "live/one:a"}));
}

TEST_F(Scheduler, AChannelHeldElsewhereIsNotStarted) {
    VLIVE_PLAN_LIST().insert("live/one", {plan("a", 1000, 2000, {"a.mp4"})});
    // Takes the claim straight from the list, as a holder other than the scheduler would.
    auto held = VLIVE_CHANNEL_STATUS_LIST().claim("live/one");
    ASSERT_TRUE(held);
    pass(1000, rec_.both());
    EXPECT_TRUE(rec_.started.empty());
    // The refused pass left nothing waiting, so freeing the channel starts nothing by itself; it
    // takes the next pass.
    held->release();
    pass(1000, rec_.both());
    EXPECT_EQ(rec_.ids(), std::vector<std::string>{"live/one:a"});
}

// An exception that escaped the publisher's task would come out of ctx_.run() inside pass and fail
// the test before the checks below.
TEST_F(Scheduler, AFailedPublisherFreesItsChannel) {
    VLIVE_PLAN_LIST().insert("live/one", {plan("a", 1000, 2000, {"a.mp4"})});
    rec_.fail = true;
    pass(1000, rec_.both());  // the fault ends the publisher's task only
    EXPECT_EQ(rec_.started.size(), 1u);
    EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));
}

// A publisher that stops sending frees its channel early; when it returns later, it does not free
// the claim of the publisher started after it.
TEST_F(Scheduler, AnEarlyReleaseNeverFreesALaterClaim) {
    VLIVE_PLAN_LIST().insert("live/one", {plan("a", 1000, 2000, {"a.mp4"})});
    std::vector<std::shared_ptr<ChannelClaim>> claims;
    // Neither timer is meant to expire. Each parks one publisher until the test cancels it, which
    // fixes the order in which the two return.
    boost::asio::steady_timer first_closing(ctx_, std::chrono::hours(1)), second_running(ctx_, std::chrono::hours(1));
    Publisher publisher = [&](Publication p) -> zeri::core::Task<void> {
        claims.push_back(p.claim);
        const bool first = claims.size() == 1;
        if (first) p.claim->release();  // stopped sending, still closing its connection
        auto& parked = first ? first_closing : second_running;
        // as_tuple hands the cancellation back as a value instead of throwing, so the publisher
        // returns normally.
        co_await parked.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    // poll() runs only what is ready, whereas run() would block on the hour-long timers. The round
    // limit turns a publisher that never starts into a failure instead of a hang.
    const auto poll_until = [&](std::size_t started) {
        for (int i = 0; i < 100 && claims.size() < started; ++i) ctx_.poll();
        ASSERT_EQ(claims.size(), started);
    };

    tick(1000, target_, {publisher, publisher}, ctx_.get_executor());
    poll_until(1);
    EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));
    tick(1005, target_, {publisher, publisher}, ctx_.get_executor());
    poll_until(2);
    EXPECT_TRUE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));

    first_closing.cancel();
    // Lets the first publisher return while the second holds the channel; its claim is already
    // released, so its end must leave the list alone.
    ctx_.poll();
    EXPECT_TRUE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));  // still the second one's
    tick(1010, target_, {publisher, publisher}, ctx_.get_executor());
    EXPECT_EQ(claims.size(), 2u);

    second_running.cancel();
    ctx_.run();
    EXPECT_FALSE(VLIVE_CHANNEL_STATUS_LIST().contains("live/one"));
}

// The due rule on instants: plans written in local time across both clock changes of a year.
TEST_F(Scheduler, DueRuleHoldsAcrossClockChanges) {
    // A POSIX rule: UTC+1, with summer time from the last Sunday of March at 02:00 to the last
    // Sunday of October at 03:00. It must be in force while to_vplan turns the local times below
    // into instants.
    zeri::test::ScopedTz berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    const auto item = [](std::string_view id, std::string_view start_date, std::string_view start_time,
                         std::string_view end_date, std::string_view end_time) {
        // The doubled braces are fmt's escape for literal ones. Empty end date and time stand for
        // a plan without an end.
        return to_vplan(boost::json::parse(fmt::format(
            R"({{"id":"{}","start":{{"date":"{}","time":"{}"}},"end":{{"date":"{}","time":"{}"}},"file_dir":"/m","file_name":["a.ts"]}})",
            id, start_date, start_time, end_date, end_time)));
    };
    // 01:30 to 03:30 on the night the clocks skip 02:00-03:00: one hour of real time.
    auto spring = item("spring", "2024-03-31", "01:30", "2024-03-31", "03:30");
    // Starts in the skipped hour: counted from 03:30 summer time.
    auto skipped = item("skipped", "2024-03-31", "02:30", "2024-03-31", "04:00");
    // 02:30 to 02:45 on the night 02:00-03:00 comes twice: the first pass of that hour.
    auto repeated = item("repeated", "2024-10-27", "02:30", "2024-10-27", "02:45");
    // No end: 43200 s of real time, 07:00 winter time after a 25-hour night.
    auto open = item("open", "2024-10-26", "20:00", "", "");
    ASSERT_TRUE(spring && skipped && repeated && open);
    VLIVE_PLAN_LIST().insert("live/spring", {*spring});
    VLIVE_PLAN_LIST().insert("live/skipped", {*skipped});
    VLIVE_PLAN_LIST().insert("live/repeated", {*repeated});
    VLIVE_PLAN_LIST().insert("live/open", {*open});

    struct Case {
        const char* when;
        std::uint64_t now;  // Unix seconds
        std::vector<std::string> started;
    };
    // Most boundaries are checked at the second before and at the instant itself. Spring ends at
    // 1711848600, exactly where skipped begins, so that pass starts only skipped. Open runs from
    // 1729965600 to 1730008800, which is 43200 s. Repeated covers 900 s of the first 02:30 and
    // stays out an hour later, when the clock shows 02:30 again.
    const Case cases[] = {
        {"00:29:59 UTC, 01:29:59 CET", 1711844999, {}},
        {"00:30 UTC, 01:30 CET", 1711845000, {"live/spring:spring"}},
        {"01:00 UTC, 03:00 CEST", 1711846800, {"live/spring:spring"}},
        {"01:29:59 UTC, 03:29:59 CEST", 1711848599, {"live/spring:spring"}},
        {"01:30 UTC, 03:30 CEST", 1711848600, {"live/skipped:skipped"}},
        {"01:59:59 UTC, 03:59:59 CEST", 1711850399, {"live/skipped:skipped"}},
        {"02:00 UTC, 04:00 CEST", 1711850400, {}},
        {"2024-10-26 18:00 UTC, 20:00 CEST", 1729965600, {"live/open:open"}},
        {"00:30 UTC, the first 02:30", 1729989000, {"live/open:open", "live/repeated:repeated"}},
        {"00:44:59 UTC", 1729989899, {"live/open:open", "live/repeated:repeated"}},
        {"00:45 UTC, the first 02:45", 1729989900, {"live/open:open"}},
        {"01:30 UTC, the second 02:30", 1729992600, {"live/open:open"}},
        {"05:59:59 UTC, 06:59:59 CET", 1730008799, {"live/open:open"}},
        {"06:00 UTC, 07:00 CET", 1730008800, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        rec_.started.clear();
        pass(c.now, rec_.both());
        auto ids = rec_.ids();
        // Sorted so the check does not depend on the order in which the pass visits channels.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.started);
    }
}

}  // namespace scheduler_test
