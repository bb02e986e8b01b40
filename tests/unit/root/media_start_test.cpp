/*
 * Writes a vlive configuration into a temporary directory, loads it, and checks both the returned
 * RTMP target and the channels left in the registry. The registry outlives a single load, so the
 * fixture empties it before and after each test. Plans are read back by channel key, in list
 * order, which lets the tests check sorting as well as content.
 */
#include "root/media_start.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace media_start_test {

namespace fs = std::filesystem;

class VliveStart : public ::testing::Test {
protected:
    void SetUp() override { zeri::vlive::VLIVE_PLAN_LIST().clear(); }
    void TearDown() override { zeri::vlive::VLIVE_PLAN_LIST().clear(); }
    fs::path write_conf(std::string_view text) {
        tmp_.write("conf/vlive.json", text);
        return tmp_.path() / "conf/vlive.json";
    }
    static std::vector<std::string> plan_ids(const std::string& key) {
        auto list = zeri::vlive::VLIVE_PLAN_LIST().find(key);
        // The marker separates a channel that was not registered from one registered with no
        // plans, which gives an empty vector.
        if (!list) return {"<no channel>"};
        std::lock_guard lock(list->mu);
        std::vector<std::string> ids;
        for (const auto& p : list->plans) ids.push_back(p.id);
        return ids;
    }
    zeri::test::TempDir tmp_;
};

constexpr std::string_view kPlanTemplate = R"({"id":"%s","start":{"date":"%s","time":"%s"},"file_dir":"/d"})";

std::string plan(std::string_view id, std::string_view date, std::string_view time) {
    std::string out(kPlanTemplate);
    // Each pass fills the first "%s" still left, so the values must come in template order and
    // must not contain "%s" themselves.
    for (auto v : {id, date, time}) out.replace(out.find("%s"), 2, v);
    return out;
}

TEST_F(VliveStart, UnusableFileLoadsNothing) {
    // The first text lacks only its last brace: a channel that could be read before the error must
    // still not be registered.
    const char* cases[] = {R"({"channels":[{"app_name":"a","stream_name":"s","plan":[]}])", "\xff\xfe", ""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        zeri::root::start_vlive(write_conf(text));
        EXPECT_FALSE(zeri::root::load_vlive_plans(write_conf(text)));
        EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 0u);
    }
    EXPECT_FALSE(zeri::root::load_vlive_plans(tmp_.path() / "conf" / "missing.json"));
}

TEST_F(VliveStart, LoadsEnabledChannelsWithPlansSortedByStart) {
    // The start time "08:00:00" makes "bad" drop out alone, without losing its channel. "tie"
    // starts with "early" and must stay behind it, as in the file. The string "false" does not
    // switch a channel off.
    const std::string text = R"({"channels":[
        {"app_name":"live","stream_name":"one","plan":[)" +
                             plan("late", "2024-05-02", "08:00") + "," + plan("early", "2024-05-01", "08:00") + "," +
                             plan("bad", "2024-05-01", "08:00:00") + "," + plan("tie", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"off","enable":false,"plan":[)" +
                             plan("x", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"textual","enable":"false"},
        {"app_name":"live","stream_name":"dup","plan":[)" +
                             plan("first", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"dup","plan":[)" +
                             plan("second", "2024-05-01", "08:00") + R"(]},
        {"app_name":"solo"},
        {"stream_name":"nameless","plan":"not a list"}
    ]})";
    auto target = zeri::root::load_vlive_plans(write_conf(text));
    ASSERT_TRUE(target);
    EXPECT_EQ(plan_ids("live/one"), (std::vector<std::string>{"early", "tie", "late"}));
    EXPECT_EQ(plan_ids("live/off"), std::vector<std::string>{"<no channel>"});
    EXPECT_EQ(plan_ids("live/textual"), std::vector<std::string>{});
    // The later entry for the same key replaces the earlier one; their plans are not merged.
    EXPECT_EQ(plan_ids("live/dup"), std::vector<std::string>{"second"});
    EXPECT_EQ(plan_ids("solo/"), std::vector<std::string>{});
    EXPECT_EQ(plan_ids("nameless"), std::vector<std::string>{});
    // The five are live/one, live/textual, live/dup, solo/ and nameless.
    EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 5u);
}

TEST_F(VliveStart, ReadsTheRtmpTargetWithDefaults) {
    struct Case {
        const char* text;
        zeri::root::VliveTarget want;
    };
    // A value of the wrong type, a negative or a fraction falls back to its default. Integers too
    // large are cut to the field's width: 65537 - 65536 gives port 1, and 4294967297 - 4294967296
    // gives a timeout of 1.
    const Case cases[] = {
        {"{}", {"127.0.0.1", 1935, 4000, 2000}},
        {R"({"rtmp":{"host":"10.0.0.2","port":1936,"connect_timeout":100,"reconnect_interval":200}})",
         {"10.0.0.2", 1936, 100, 200}},
        {R"({"rtmp":{"host":5,"port":"1936","connect_timeout":-1,"reconnect_interval":1.5}})",
         {"127.0.0.1", 1935, 4000, 2000}},
        {R"({"rtmp":{"port":65537,"connect_timeout":4294967297}})", {"127.0.0.1", 1, 1, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = zeri::root::load_vlive_plans(write_conf(c.text));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->host, c.want.host);
        EXPECT_EQ(got->port, c.want.port);
        EXPECT_EQ(got->connect_timeout_ms, c.want.connect_timeout_ms);
        EXPECT_EQ(got->reconnect_interval_ms, c.want.reconnect_interval_ms);
    }
}

}  // namespace media_start_test
