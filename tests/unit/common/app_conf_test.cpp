// Loading the application registries from a conf/ tree.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "common/app_conf.h"
#include "common/registry.h"
#include "support/process.h"

namespace {

namespace json = boost::json;
using namespace zeri::common;

// Runs each test inside its own temporary directory, because the loader is given no path and looks
// for conf/ under the current one. The registries outlive a test, so they are emptied before and
// after it.
class AppConfTree : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        APP_CONF_LIST().clear();
        VOD_APP_CONF_LIST().clear();
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        APP_CONF_LIST().clear();
        VOD_APP_CONF_LIST().clear();
    }
    void load() {
        for (auto& doc : get_app_list()) register_app(std::move(doc));
    }
    // Joins the keys in stored order, so one string comparison checks both which keys exist and
    // where they stand.
    std::string keys(const json::object& o) {
        std::string out;
        for (const auto& kv : o) out += std::string(kv.key()) + ",";
        return out;
    }
    zeri::test::TempDir dir_;
    std::filesystem::path old_;
};

// Lays out good and bad application directories side by side, loads them once and checks that the
// bad ones neither appear nor stop the others.
TEST_F(AppConfTree, EveryKindLandsWhereItBelongs) {
    dir_.write("conf/server.json", "{}");
    dir_.write("conf/pull/application.json", R"({"app_type":"live","source_type":"HLS_PULL","name":"stored"})");
    dir_.write("conf/pull/source/a.stream", R"({"url":"http://x/a.m3u8","source_name":"old"})");
    // A bare suffix still counts as a source, with an empty name. The next three entries do not:
    // the suffix must end the name, its case matters, and a directory is no source.
    dir_.write("conf/pull/source/.stream", R"({"url":"e"})");
    dir_.write("conf/pull/source/a.stream.bak", R"({"url":"no"})");
    dir_.write("conf/pull/source/A.STREAM", R"({"url":"no"})");
    std::filesystem::create_directories(dir_.path() / "conf/pull/source/x.stream");
    dir_.write("conf/pull/forward/f1.target", R"({"protocol":"RTMP","url":"rtmp://h/a"})");
    dir_.write("conf/push/application.json", R"({"source_type":"RTMP_PUSH"})");
    // This source and the target under vod below sit where their kind of application has no use
    // for them, and must leave no trace in the loaded documents.
    dir_.write("conf/push/source/s.stream", R"({"url":"ignored"})");
    dir_.write("conf/vod/application.json", R"({"app_type":"vod","storage_dir":"v"})");
    dir_.write("conf/vod/forward/f.target", R"({"url":"ignored"})");
    // app_type is matched by case: "LIVE" lands in neither registry, while push, which has no
    // app_type, is taken as live.
    dir_.write("conf/upper/application.json", R"({"app_type":"LIVE","source_type":"RTMP_PUSH"})");
    // Cut-off JSON, a document that is not an object and a directory without application.json are
    // each skipped.
    dir_.write("conf/broken/application.json", R"({"app_type":)");
    dir_.write("conf/array/application.json", R"([1,2])");
    std::filesystem::create_directories(dir_.path() / "conf/empty");
    load();

    EXPECT_EQ(APP_CONF_LIST().names(), (std::vector<std::string>{"pull", "push"}));
    EXPECT_EQ(VOD_APP_CONF_LIST().names(), (std::vector<std::string>{"vod"}));

    auto pull = *APP_CONF_LIST().get("pull");
    // name keeps its third place from the file, and the two lists are appended after it.
    EXPECT_EQ(keys(pull), "app_type,source_type,name,sources,forwards,");
    EXPECT_EQ(pull["name"], "pull");  // the stored name is replaced in place
    auto& sources = pull["sources"].as_array();
    ASSERT_EQ(sources.size(), 2u);
    std::vector<std::string> names;
    for (auto& s : sources) names.emplace_back(s.as_object().at("source_name").as_string());
    // Sorted first because a directory is listed in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(pull["forwards"].as_array().size(), 1u);
    EXPECT_EQ(pull["forwards"].as_array()[0].as_object().at("forward_name"), "f1");

    auto push = *APP_CONF_LIST().get("push");
    // No sources key for a push application, but a forwards one even with no forward directory.
    EXPECT_EQ(keys(push), "source_type,name,forwards,");
    auto vod = *VOD_APP_CONF_LIST().get("vod");
    EXPECT_EQ(keys(vod), "app_type,storage_dir,name,");
}

TEST_F(AppConfTree, ReloadNeverRemovesAndSourceUpdateReplacesInPlace) {
    dir_.write("conf/pull/application.json", R"({"source_type":"RTMP_PULL","v":1})");
    dir_.write("conf/pull/source/a.stream", R"({"url":"u1"})");
    dir_.write("conf/pull/source/b.stream", R"({"url":"u2"})");
    load();
    dir_.write("conf/pull/application.json", R"({"source_type":"RTMP_PULL","v":2})");
    reload_app_conf("pull");
    EXPECT_EQ(APP_CONF_LIST().get("pull")->at("v"), 2);

    // With its files gone, a reload keeps the registered entry; only remove_app_conf at the end
    // takes it out.
    std::filesystem::remove_all(dir_.path() / "conf/pull");
    reload_app_conf("pull");
    EXPECT_TRUE(APP_CONF_LIST().contains("pull"));
    reload_app_conf("..");  // never a path outside conf/
    EXPECT_FALSE(APP_CONF_LIST().contains(".."));

    update_source_for_app("pull", "b", json::object{{"url", "new"}, {"source_name", "b"}});
    // An unknown source name is ignored rather than added, which the size check below confirms.
    update_source_for_app("pull", "zzz", json::object{{"url", "no"}});
    auto sources = APP_CONF_LIST().get("pull")->at("sources").as_array();
    ASSERT_EQ(sources.size(), 2u);
    // Counted over the whole list because the position of b depends on the directory listing.
    // Exactly one match shows that a was left alone.
    std::size_t replaced = 0;
    for (auto& s : sources)
        if (s.as_object().at("url") == "new") ++replaced;
    EXPECT_EQ(replaced, 1u);

    remove_app_conf("pull");
    EXPECT_FALSE(APP_CONF_LIST().contains("pull"));
}

}  // namespace

namespace {

// A reader keeps the version it took; an edit replaces it for later readers only, and one that
// throws leaves the entry as it was.
TEST(AppRegistryVersions, ReadersKeepTheVersionTheyTook) {
    AppRegistry r;
    r.insert("live", json::object{{"n", 1}});
    const auto taken = r.find("live");
    ASSERT_TRUE(taken);
    EXPECT_TRUE(r.edit("live", [](json::object& o) { o["n"] = 2; }));
    EXPECT_EQ(taken->doc().at("n"), 1);
    EXPECT_EQ(r.find("live")->doc().at("n"), 2);
    EXPECT_EQ(r.get("live")->at("n"), 2);

    // The change is made before the throw, so an edit working directly on the stored document
    // would leave 3 behind. The 2 below shows that the half-done version was dropped.
    EXPECT_THROW(r.edit("live", [](json::object& o) {
        o["n"] = 3;
        throw std::runtime_error("half done");
    }), std::runtime_error);
    EXPECT_EQ(r.find("live")->doc().at("n"), 2);

    EXPECT_TRUE(r.remove("live"));
    EXPECT_FALSE(r.find("live"));
    // The handle still reads 1 after an edit, a failed edit and a removal.
    EXPECT_EQ(taken->doc().at("n"), 1);
    // Editing a missing name returns false and does not create it.
    EXPECT_FALSE(r.edit("live", [](json::object&) {}));
}

// Threads keep the versions they read; every change still reaches each of them.
TEST(AppRegistryVersions, EveryThreadSeesEachChange) {
    AppRegistry r;
    r.insert("live", json::object{{"n", 1}});
    // Reads through a fresh thread, which can hold no earlier version. The join comes before seen
    // is returned, so no lock is needed; a missing entry reads as null.
    auto read_elsewhere = [&] {
        json::value seen;
        std::thread([&] {
            const auto d = r.current("live");
            seen = d ? d->doc() : json::value(nullptr);
        }).join();
        return seen;
    };
    // This thread reads before every change, so a version it kept from here would show up as a
    // stale value in the checks below.
    EXPECT_EQ(r.current("live")->doc().at("n"), 1);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(read_elsewhere(), (json::object{{"n", 1}}));
    EXPECT_TRUE(r.edit("live", [](json::object& o) { o["n"] = 2; }));
    EXPECT_EQ(r.current("live")->doc().at("n"), 2);
    EXPECT_EQ(read_elsewhere(), (json::object{{"n", 2}}));
    // Inserting under an existing name replaces the document, and this thread must notice that as
    // it does an edit.
    r.insert("live", json::object{{"n", 3}});
    EXPECT_EQ(r.current("live")->doc().at("n"), 3);
    EXPECT_TRUE(r.remove("live"));
    EXPECT_FALSE(r.current("live"));
    r.insert("live", json::object{{"n", 4}});
    EXPECT_EQ(r.current("live")->doc().at("n"), 4);
    r.clear();
    EXPECT_FALSE(r.current("live"));

    // A registry made where an ended one was does not see that one's versions.
    for (int n = 0; n < 3; ++n) {
        // Each registry is destroyed at the end of its pass, so the next may get the same address.
        // Versions remembered by address alone could then give 0 where 1 is expected.
        auto other = std::make_unique<AppRegistry>();
        other->insert("live", json::object{{"n", n}});
        EXPECT_EQ(other->current("live")->doc().at("n"), n);
    }
}

}  // namespace
