// The conversion task records and the queue in front of the conversion threads: finished records
// go after their day, repeated ids are cheap, and the queue has a bound.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "rs/nvr/tasks.h"

// Named, not anonymous: the test files are compiled in batches.
namespace nvr_tasks_test {

namespace nvr = zeri::rs::nvr;
using namespace std::chrono_literals;

constexpr std::uint64_t kT0 = 1'718'438'400'000;  // 2024-06-15 08:00 UTC
constexpr std::uint64_t kDay = 24ull * 3600 * 1000;

boost::json::object running() {
    boost::json::object r;
    r["task_id"] = "";
    r["state"] = 1u;
    return r;
}

TEST(TaskRecords, FinishedTasksAnswerForADayThenAreUnknown) {
    nvr::TaskRecords list(nvr::kKeepFinishedTasks);
    ASSERT_EQ(list.insert(running(), "run", kT0), "run");
    ASSERT_EQ(list.insert(running(), "done", kT0), "done");
    ASSERT_EQ(list.insert(running(), "failed", kT0), "failed");
    list.finish("done", 0, kT0 + 1000);
    list.finish("failed", 2, kT0 + 5000);

    const struct {
        std::uint64_t at;
        bool run, done, failed;
    } rows[] = {
        {kT0 + 1000, true, true, true},
        {kT0 + 1000 + kDay - 1, true, true, true},
        {kT0 + 1000 + kDay, true, false, true},
        {kT0 + 5000 + kDay - 1, true, false, true},
        {kT0 + 5000 + kDay, true, false, false},
        // a running task is never forgotten, however long it takes
        {kT0 + 100 * kDay, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.at - kT0);
        EXPECT_EQ(list.find("run", r.at).has_value(), r.run);
        EXPECT_EQ(list.find("done", r.at).has_value(), r.done);
        EXPECT_EQ(list.find("failed", r.at).has_value(), r.failed);
    }
    // gone, not hidden: the memory is given back, and the id is free again
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.insert(running(), "done", kT0 + 100 * kDay), "done");
}

TEST(TaskRecords, ARecordKeepsItsDayAcrossAClockSetBack) {
    nvr::TaskRecords list{std::chrono::milliseconds(kDay)};
    list.insert(running(), "a", kT0);
    list.finish("a", 0, kT0);
    const auto found = list.find("a", kT0 - 3600 * 1000);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at("state"), 0u);
    EXPECT_EQ(found->at("complete_time"), kT0);
    EXPECT_TRUE(list.find("a", kT0 + kDay - 1));
    EXPECT_FALSE(list.find("a", kT0 + kDay));
}

TEST(TaskRecords, RepeatedIdsGetTheNextFreeSuffix) {
    nvr::TaskRecords list(1h);
    const struct {
        const char* asked;
        const char* got;
    } rows[] = {
        {"live_cam_20240615100000", "live_cam_20240615100000"},
        {"live_cam_20240615100000", "live_cam_20240615100000_1"},
        // an id asked for that is another's suffix: that one skips it later
        {"live_cam_20240615100000_2", "live_cam_20240615100000_2"},
        {"live_cam_20240615100000", "live_cam_20240615100000_3"},
        {"live_cam_20240615100000_2", "live_cam_20240615100000_2_1"},
    };
    for (const auto& r : rows) {
        const auto id = list.insert(running(), r.asked, kT0);
        EXPECT_EQ(id, r.got) << r.asked;
        EXPECT_EQ(list.find(id, kT0)->at("task_id").as_string(), id);
    }
    // a record that never started goes at once; its id is free again
    list.forget("live_cam_20240615100000_1");
    EXPECT_FALSE(list.find("live_cam_20240615100000_1", kT0));
    EXPECT_EQ(list.size(), std::size(rows) - 1);
}

// The suffix search counts on: N requests for one id cost about N look-ups, not N²/2.
TEST(TaskIds, ARepeatedIdCostsAboutOneLookUp) {
    nvr::TaskIds ids;
    std::set<std::string> used;
    std::size_t lookups = 0;
    const auto taken = [&](const std::string& id) {
        ++lookups;
        return used.contains(id);
    };
    constexpr std::size_t kRepeats = 5000;
    for (std::size_t i = 0; i < kRepeats; ++i) {
        const auto id = ids.take("same", taken);
        EXPECT_TRUE(used.insert(id).second) << id;
    }
    EXPECT_TRUE(used.contains(fmt::format("same_{}", kRepeats - 1)));
    EXPECT_LE(lookups, 2 * kRepeats);
    // the count is kept only while an id of its family lives
    for (std::size_t i = 0; i < kRepeats; ++i) ids.release("same");
    EXPECT_EQ(ids.families(), 0u);
}

TEST(JobQueue, RefusesPastItsBoundUntilAJobIsTaken) {
    nvr::JobQueue q(3);
    int ran = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.push([&] { ++ran; }));
    EXPECT_FALSE(q.push([&] { ran += 100; }));
    EXPECT_EQ(q.waiting(), 3u);
    q.pop()();
    EXPECT_TRUE(q.push([&] { ++ran; }));
    while (q.waiting() > 0) q.pop()();
    EXPECT_EQ(ran, 4);
}

// The conversion threads themselves: with both busy, kMaxWaitingConversions jobs wait and the
// next is refused; all that were taken run once the threads are free.
TEST(JobQueue, TheConversionThreadsTakeAtMostTheBound) {
    // shared with the jobs: they may run after a failed assertion ended the test
    struct State {
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        std::atomic<int> busy{0}, ran{0};
    };
    auto st = std::make_shared<State>();
    struct Release {
        std::shared_ptr<State> st;
        bool done = false;
        void now() {
            if (!done) st->go.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release{st};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(nvr::post_conversion([st] {
            ++st->busy;
            st->gate.wait();
        }));
    for (int i = 0; i < 500 && st->busy < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(st->busy, 2) << "both conversion threads should hold a job";

    for (std::size_t i = 0; i < nvr::kMaxWaitingConversions; ++i)
        ASSERT_TRUE(nvr::post_conversion([st] { ++st->ran; })) << i;
    EXPECT_FALSE(nvr::post_conversion([st] { st->ran += 1'000'000; }));

    release.now();
    const int all = static_cast<int>(nvr::kMaxWaitingConversions);
    for (int i = 0; i < 1000 && st->ran < all; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(st->ran, all);
    auto last = std::make_shared<std::promise<void>>();
    auto done = last->get_future();
    ASSERT_TRUE(nvr::post_conversion([last] { last->set_value(); }));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace nvr_tasks_test
