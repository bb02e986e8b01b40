// Start-up's reading of conf/vlive.json: the RTMP target and the plans of the enabled channels.
#include "vlive/conf.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/process.h"
#include "vlive/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace conf_test {

namespace fs = std::filesystem;
using zeri::vlive::RtmpTarget;

// Loading fills a plan list reached through a global accessor, so it is emptied before and after
// each test. The sizes and keys a test checks then come from its own file, and nothing is left for
// tests in the same process.
class VliveConf : public ::testing::Test {
protected:
    void SetUp() override { zeri::vlive::VLIVE_PLAN_LIST().clear(); }
    void TearDown() override { zeri::vlive::VLIVE_PLAN_LIST().clear(); }
    // Every call names the same path, so a loop over several texts must load each one before
    // writing the next.
    fs::path write_conf(std::string_view text) {
        tmp_.write("conf/vlive.json", text);
        return tmp_.path() / "conf/vlive.json";
    }
    // An absent channel gives a marker entry, while a registered channel without plans gives an
    // empty vector, so the tests can tell the two apart.
    static std::vector<std::string> plan_ids(const std::string& key) {
        auto list = zeri::vlive::VLIVE_PLAN_LIST().find(key);
        if (!list) return {"<no channel>"};
        std::vector<std::string> ids;
        for (const auto& p : list->plans()) ids.push_back(p.id);
        return ids;
    }
    zeri::test::TempDir tmp_;
};

// Doubled braces come out of fmt as single ones. The arguments go in without JSON escaping, so
// they must not hold quotes or backslashes.
std::string plan(std::string_view id, std::string_view date, std::string_view time) {
    return fmt::format(R"({{"id":"{}","start":{{"date":"{}","time":"{}"}},"end":{{"date":"","time":""}},"file_dir":"/d"}})",
                       id, date, time);
}

TEST_F(VliveConf, UnusableFileLoadsNothing) {
    // The first text lacks only its last brace, so its channel is complete, yet it must not be
    // registered.
    const char* cases[] = {R"({"channels":[{"app_name":"a","stream_name":"s","plan":[]}])", "\xff\xfe", ""};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(zeri::vlive::load_conf(write_conf(text)));
        EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 0u);
    }
    EXPECT_FALSE(zeri::vlive::load_conf(tmp_.path() / "conf" / "missing.json"));
    // The directory exists by now, since the loop wrote a file into it; it is there but cannot be
    // read as one.
    EXPECT_FALSE(zeri::vlive::load_conf(tmp_.path() / "conf"));
}

TEST_F(VliveConf, LoadsEnabledChannelsWithPlansSortedByStart) {
    const std::string text = R"({"channels":[
        {"app_name":"live","stream_name":"one","plan":[)" +
                             plan("late", "2024-05-02", "08:00") + "," + plan("early", "2024-05-01", "08:00") + "," +
                             plan("bad", "2024-05-01", "08:00:00") + "," + plan("tie", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"off","enable":false,"plan":[)" +
                             plan("x", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"textual","enable":"false"},
        {"app_name":"live","stream_name":"zero","enable":0},
        {"app_name":"live","stream_name":"on","enable":true},
        {"app_name":"live","stream_name":"dup","plan":[)" +
                             plan("first", "2024-05-01", "08:00") + R"(]},
        {"app_name":"live","stream_name":"dup","plan":[)" +
                             plan("second", "2024-05-01", "08:00") + R"(]},
        {"app_name":"solo"},
        {"app_name":7,"stream_name":"nameless","plan":"not a list"},
        "not a channel"
    ]})";
    auto target = zeri::vlive::load_conf(write_conf(text));
    ASSERT_TRUE(target);
    // "early" and "tie" start at the same minute and keep their order in the file; "bad", whose
    // time carries seconds, is dropped.
    EXPECT_EQ(plan_ids("live/one"), (std::vector<std::string>{"early", "tie", "late"}));
    // Only a boolean false turns a channel off: the text "false" and the number 0 below leave it
    // on.
    EXPECT_EQ(plan_ids("live/off"), std::vector<std::string>{"<no channel>"});
    EXPECT_EQ(plan_ids("live/textual"), std::vector<std::string>{});
    EXPECT_EQ(plan_ids("live/zero"), std::vector<std::string>{});
    EXPECT_EQ(plan_ids("live/on"), std::vector<std::string>{});
    // A repeated key replaces the earlier channel's plans; they are not merged.
    EXPECT_EQ(plan_ids("live/dup"), std::vector<std::string>{"second"});
    // A name that is missing or not a string counts as empty in the key, so the bare string entry
    // lands under "/".
    EXPECT_EQ(plan_ids("solo/"), std::vector<std::string>{});
    EXPECT_EQ(plan_ids("/nameless"), std::vector<std::string>{});
    EXPECT_EQ(plan_ids("/"), std::vector<std::string>{});
    // Ten entries, less the disabled one and one of the two sharing "live/dup".
    EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 8u);
}

TEST_F(VliveConf, DocumentsWithoutChannelsLoadNone) {
    for (const char* text : {"{}", R"({"channels":null})", R"({"channels":{}})", "[]", "5"}) {
        SCOPED_TRACE(text);
        // A failed load would not equal a default target, so this also checks that loading
        // succeeded.
        EXPECT_EQ(zeri::vlive::load_conf(write_conf(text)), RtmpTarget{});
        EXPECT_EQ(zeri::vlive::VLIVE_PLAN_LIST().size(), 0u);
    }
}

TEST_F(VliveConf, ReadsTheRtmpTargetWithDefaults) {
    struct Case {
        const char* text;
        RtmpTarget want;
    };
    // Wrong types, negatives and fractions fall back to the defaults. Integers too large for their
    // field keep the low bits: 70000 - 65536 = 4464, and 4294967297 - 4294967296 = 1.
    const Case cases[] = {
        {"{}", {"127.0.0.1", 1935, 4000, 2000}},
        {R"({"rtmp":{"host":"10.0.0.2","port":1936,"connect_timeout":100,"reconnect_interval":200}})",
         {"10.0.0.2", 1936, 100, 200}},
        {R"({"rtmp":{"host":5,"port":"1936","connect_timeout":-1,"reconnect_interval":1.5}})",
         {"127.0.0.1", 1935, 4000, 2000}},
        {R"({"rtmp":{"port":70000,"connect_timeout":4294967297}})", {"127.0.0.1", 4464, 1, 2000}},
        {R"({"rtmp":{"host":"engine"}})", {"engine", 1935, 4000, 2000}},
        {R"({"rtmp":"127.0.0.2"})", {"127.0.0.1", 1935, 4000, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zeri::vlive::load_conf(write_conf(c.text)), c.want);
    }
}

}  // namespace conf_test
