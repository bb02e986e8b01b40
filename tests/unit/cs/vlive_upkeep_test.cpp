// VLIVE_PLAN_LIST after each virtual live route: the handlers driven on a worker of their own,
// their follow-up run on it, then the channels' lists looked at.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "core/json.h"
#include "cs/routes.h"
#include "net/router.h"
#include "support/process.h"
#include "support/scoped_tz.h"
#include "vlive/conf.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vlive_upkeep_test {

namespace fs = std::filesystem;
using zeri::vlive::VLIVE_PLAN_LIST;

// Start times ("HH:MM" UTC) of a channel's plans in list order, or "<none>" without an entry.
std::string starts(std::string_view key) {
    auto list = VLIVE_PLAN_LIST().find(key);
    if (!list) return "<none>";
    std::string out;
    for (const auto& p : list->plans()) {
        // The remainder drops the date and keeps the seconds of the UTC day: a start at 08:00
        // leaves 28800, which is 480 minutes and prints as 08:00.
        const auto minutes = p.start % 86400 / 60;
        out += fmt::format("{}{:02}:{:02}", out.empty() ? "" : " ", minutes / 60, minutes % 60);
    }
    return out;
}

// The date is the same in each plan, so the order of a list rests on the times alone.
std::string plan(std::string_view id, std::string_view from, std::string_view to) {
    return fmt::format(
        R"({{"file_name":["a.ts"],"file_dir":"/m","start":{{"date":"2024-05-01","time":"{}"}},"end":{{"date":"2024-05-01","time":"{}"}},"id":"{}"}})",
        from, to, id);
}

class VliveRouteUpkeep : public ::testing::Test {
protected:
    void SetUp() override {
        // load_conf() is given no path, so the working directory is what leads it to this test's
        // files. The old one is kept to go back to.
        old_ = fs::current_path();
        fs::current_path(tmp_.path());
        fs::create_directories("media");
        tmp_.write("media/a.ts", "");
        // p1 stands before p2 though it starts later, so a list of "08:00 10:00" proves that
        // loading sorts. c2 is disabled, so p3 must stay unlisted until its channel is started.
        tmp_.write("conf/vlive.json",
                   R"({"channels":[{"channel_name":"one","app_name":"live","stream_name":"one","id":"c1","plan":[)" +
                       plan("p1", "10:00", "11:00") + "," + plan("p2", "08:00", "09:00") +
                       R"(]},{"channel_name":"two","app_name":"live","stream_name":"two","id":"c2","enable":false,"plan":[)" +
                       plan("p3", "06:00", "07:00") + "]}]}");
        // The list is shared by the whole process; entries left by another test would spoil the
        // lookups and the final count.
        VLIVE_PLAN_LIST().clear();
        ASSERT_TRUE(zeri::vlive::load_conf());
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the process has left tmp_ by the time that
        // directory goes.
        VLIVE_PLAN_LIST().clear();
        fs::current_path(old_);
    }

    // One request through the configuration server's table; the worker runs until the reply and
    // every follow-up it started are done.
    unsigned call(zeri::net::Method method, std::string path, std::optional<std::string> body = std::nullopt) {
        static const zeri::net::Router router(zeri::cs::routes());
        zeri::net::Request req;
        req.method = method;
        req.path = std::move(path);
        if (body) req.body = std::move(*body);
        // find() also fills req.params from the path, so it has to run before the handler is given
        // the request.
        const auto* handler = router.find(method, req.path, req.params);
        EXPECT_TRUE(handler) << req.path;
        if (!handler) return 0;
        // The reply is only a future here, and nothing runs until run() is called on this thread;
        // get() before it would wait forever. run() returns once no work is left, so follow-ups
        // posted to this worker have changed the lists before the status is handed back.
        boost::asio::io_context worker;
        auto reply = boost::asio::co_spawn(worker, (*handler)(req), boost::asio::use_future);
        worker.run();
        return reply.get().status;
    }
    // Also serves as the body of the edit route, where the path names the channel and `channel` is
    // passed empty.
    std::string add_body(std::string_view channel, std::string_view from, std::string_view to) const {
        return fmt::format(
            R"({{"channel_id":"{}","start_date":"2024-05-01","start_time":"{}","end_date":"2024-05-01","end_time":"{}","file_dir":"{}","file_name":["a.ts"]}})",
            channel, from, to, (tmp_.path() / "media").string());
    }

    // Makes the dates and times in the plans mean UTC, which is what starts() prints.
    zeri::test::ScopedTz utc_{"UTC0"};
    zeri::test::TempDir tmp_;
    fs::path old_;
};

using zeri::net::Method;

TEST_F(VliveRouteUpkeep, EachRouteBringsTheListsInStep) {
    struct Step {
        const char* name;
        Method method;
        std::string path;
        std::optional<std::string> body;
        unsigned status;
        // Only the keys named here are looked at after the step.
        std::vector<std::pair<std::string, std::string>> lists;  // key -> starts afterwards
    };
    // The steps form one story and cannot be reordered: each starts from the lists and the file
    // the last one left. Editing p1 from 10:00 to 07:00 puts it ahead of p2 at 08:00, and deleting
    // p2 then leaves 07:00 and 12:00. The plan at 15:00 is added while c1 is stopped, so it shows
    // up only when the restart reads the file again.
    const Step steps[] = {
        {"loaded at start, sorted", Method::GET, "/v1/cs/vplan/channel/list", {}, 200,
         {{"live/one", "08:00 10:00"}, {"live/two", "<none>"}}},
        {"start of a stopped channel loads its plans", Method::PUT, "/v1/cs/vplan/channel/c2/start", {}, 200,
         {{"live/two", "06:00"}}},
        {"start of an enabled channel keeps its list", Method::PUT, "/v1/cs/vplan/channel/c1/start", {}, 200,
         {{"live/one", "08:00 10:00"}}},
        {"plan added", Method::POST, "/v1/cs/vplan/add", add_body("c1", "12:00", "13:00"), 200,
         {{"live/one", "08:00 10:00 12:00"}}},
        {"plan in conflict", Method::POST, "/v1/cs/vplan/add", add_body("c1", "12:30", "14:00"), 409,
         {{"live/one", "08:00 10:00 12:00"}}},
        {"plan edited and sorted in", Method::PUT, "/v1/cs/vplan/channel/c1/plan/p1/edit",
         add_body("", "07:00", "07:30"), 200, {{"live/one", "07:00 08:00 12:00"}}},
        {"plan deleted", Method::DELETE, "/v1/cs/vplan/channel/c1/plan/p2", {}, 200, {{"live/one", "07:00 12:00"}}},
        {"channel renamed: the list moves", Method::PUT, "/v1/cs/vplan/channel/c1/edit",
         R"({"channel_name":"one","app_name":"live","stream_name":"renamed"})", 200,
         {{"live/one", "<none>"}, {"live/renamed", "07:00 12:00"}}},
        {"channel stopped", Method::PUT, "/v1/cs/vplan/channel/c1/stop", {}, 200, {{"live/renamed", "<none>"}}},
        {"plan of a stopped channel stays in the file", Method::POST, "/v1/cs/vplan/add",
         add_body("c1", "15:00", "16:00"), 200, {{"live/renamed", "<none>"}}},
        {"restart reloads from the file", Method::PUT, "/v1/cs/vplan/channel/c1/start", {}, 200,
         {{"live/renamed", "07:00 12:00 15:00"}}},
        {"channel deleted", Method::DELETE, "/v1/cs/vplan/channel/c1", {}, 200, {{"live/renamed", "<none>"}}},
        {"channel added with an empty list", Method::POST, "/v1/cs/vplan/channel/add",
         R"({"channel_name":"three","app_name":"live","stream_name":"three"})", 200, {{"live/three", ""}}},
        {"channel added over a listed key", Method::POST, "/v1/cs/vplan/channel/add",
         R"({"channel_name":"again","app_name":"live","stream_name":"two"})", 409, {{"live/two", "06:00"}}},
        {"unknown ids change nothing", Method::PUT, "/v1/cs/vplan/channel/none/stop", {}, 200,
         {{"live/two", "06:00"}, {"live/three", ""}, {"/", "<none>"}}},
        {"start of an unknown id leaves no entry", Method::PUT, "/v1/cs/vplan/channel/none/start", {}, 200,
         {{"/", "<none>"}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(call(s.method, s.path, s.body), s.status);
        for (const auto& [key, want] : s.lists) EXPECT_EQ(starts(key), want) << key;
    }
    // Catches entries under keys that no step names. c1 is deleted by now, which leaves the
    // started c2 and the channel added with an empty list.
    EXPECT_EQ(VLIVE_PLAN_LIST().size(), 2u);  // live/two, live/three
}

}  // namespace vlive_upkeep_test
