// Registry edits of the source routes, and the per-application order of registry edits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/registry.h"
#include "core/json.h"
#include "cs/source/registry.h"
#include "cs/source/registry_list.h"

// Named, not anonymous: the test files are compiled in batches.
namespace source_registry_test {

using zeri::common::APP_CONF_LIST;
namespace registry = zeri::cs::source;
namespace registry_list = zeri::cs::source;

// Edits the `sources` arrays held in the process-wide application registry and checks the order in
// which scheduled edits run. The fixture loads one application with a list and one without, and
// tests read the registry back as compact text. The scheduling tests need no registry: they queue
// small callbacks per application name on an `io_context` and record what ran. Nothing runs until
// the context does.
class SourceRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry outlives a single test, so entries left by another one are removed before
        // and after.
        APP_CONF_LIST().clear();
        APP_CONF_LIST().insert("pull", boost::json::parse(R"({"name":"pull","sources":[
            {"url":"1","source_name":"a"},{"url":"2","source_name":"b"},{"url":"3","source_name":"a"}]})").as_object());
        // This entry has no `sources` key at all, unlike one with an empty list.
        APP_CONF_LIST().insert("push", boost::json::parse(R"({"name":"push","forwards":[]})").as_object());
    }
    void TearDown() override { APP_CONF_LIST().clear(); }
    // Returns marker texts for a missing entry and a missing list, so a test can tell that an edit
    // created neither.
    static std::string sources(const std::string& app) {
        auto entry = APP_CONF_LIST().get(app);
        if (!entry) return "<no entry>";
        auto it = entry->find("sources");
        return it == entry->end() ? "<no sources>" : zeri::json::compact(it->value());
    }
};

TEST_F(SourceRegistry, AddAppendsUrlThenName) {
    registry::add_source_for_app("pull", "c", "rtmp://x/c");
    EXPECT_EQ(sources("pull"),
              R"([{"url":"1","source_name":"a"},{"url":"2","source_name":"b"},{"url":"3","source_name":"a"},)"
              R"({"url":"rtmp://x/c","source_name":"c"}])");
}

TEST_F(SourceRegistry, AddOfAListedNameReplacesItInsteadOfListingItTwice) {
    // "b" is second in the list and stays there with its new url. Appending it would leave two
    // entries of that name.
    registry::add_source_for_app("pull", "b", "new");
    EXPECT_EQ(sources("pull"),
              R"([{"url":"1","source_name":"a"},{"url":"new","source_name":"b"},{"url":"3","source_name":"a"}])");
}

TEST_F(SourceRegistry, RemoveTakesTheFirstOfThatNameOnly) {
    // "a" is listed twice, with urls 1 and 3; only the first goes. An unknown name afterwards
    // changes nothing.
    registry::remove_source_for_app("pull", "a");
    EXPECT_EQ(sources("pull"), R"([{"url":"2","source_name":"b"},{"url":"3","source_name":"a"}])");
    registry::remove_source_for_app("pull", "zz");
    EXPECT_EQ(sources("pull"), R"([{"url":"2","source_name":"b"},{"url":"3","source_name":"a"}])");
}

TEST_F(SourceRegistry, UpdateSetsTheNameInPlaceAndReplacesTheFirst) {
    // The body says "x", but the name argument replaces it, keeping the key in front of `url`. The
    // whole first entry is exchanged, not merged, and the second "a" is untouched.
    registry::update_source_entry(
        "pull", "a", boost::json::parse(R"({"source_name":"x","url":"9","transport":"tcp"})").as_object());
    EXPECT_EQ(sources("pull"),
              R"([{"source_name":"a","url":"9","transport":"tcp"},{"url":"2","source_name":"b"},{"url":"3","source_name":"a"}])");
    // An update of an unknown name is dropped, so the size stays at three.
    registry::update_source_entry("pull", "zz", boost::json::object{{"url", "never appended"}});
    EXPECT_EQ(APP_CONF_LIST().get("pull")->at("sources").as_array().size(), 3u);
}

TEST_F(SourceRegistry, EntriesWithoutAListOrNoEntryStayAsTheyAre) {
    // None of these edits may create what is missing, neither a list in "push" nor an entry for
    // "gone".
    registry::add_source_for_app("push", "c", "u");
    registry::remove_source_for_app("push", "c");
    registry::update_source_entry("push", "c", {});
    registry::add_source_for_app("gone", "c", "u");
    EXPECT_EQ(sources("push"), "<no sources>");
    EXPECT_EQ(sources("gone"), "<no entry>");
}

TEST(RegistryList, FindNamedMatchesTextsOnly) {
    auto list = boost::json::parse(R"([1,{"n":1},{"n":"1"},{"n":"1"}])").as_array();
    // Index 2 is the first object whose `n` is the text "1". The bare number at 0 and the numeric
    // `n` at 1 are passed over without an error.
    EXPECT_EQ(registry_list::find_named(list, "n", "1"), 2u);
    EXPECT_EQ(registry_list::find_named(list, "n", "2"), std::nullopt);
    EXPECT_EQ(registry_list::find_named(list, "m", "1"), std::nullopt);
}

// Ops of one application run in the order they were scheduled; one scheduled by a running op
// queues behind the ones already waiting.
TEST(RegistryOrder, OneApplicationsOpsRunInScheduleOrder) {
    boost::asio::io_context ctx;
    std::vector<std::string> ran;
    // `what` is copied into the op because the op runs after `log` has returned, while `ran`
    // outlives `ctx.run()` and can be held by reference.
    const auto log = [&ran](std::string what) { return [&ran, what] { ran.push_back(what); }; };
    // e1 and e2 are already waiting when e0 runs, so the e3 it schedules must come out last: e0,
    // e1, e2, e3.
    registry_list::schedule(ctx.get_executor(), "even", [&] {
        ran.push_back("e0");
        registry_list::schedule(ctx.get_executor(), "even", log("e3"));
    });
    registry_list::schedule(ctx.get_executor(), "odd", log("o1"));
    registry_list::schedule(ctx.get_executor(), "even", log("e1"));
    registry_list::schedule(ctx.get_executor(), "even", log("e2"));
    registry_list::schedule(ctx.get_executor(), "odd", log("o2"));
    EXPECT_TRUE(ran.empty());  // scheduling never runs an op in place
    ctx.run();

    std::vector<std::string> even, odd;
    // How the two applications interleave is not promised, so each one's order is checked
    // separately.
    for (const auto& r : ran) (r.starts_with("e") ? even : odd).push_back(r);
    EXPECT_EQ(even, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_EQ(odd, (std::vector<std::string>{"o1", "o2"}));
}

TEST(RegistryOrder, AFaultyOpDoesNotStopTheOnesAfterIt) {
    boost::asio::io_context ctx;
    std::vector<int> ran;
    // An exception leaving the handler would come out of `ctx.run()` and end the test before the
    // second op ran.
    registry_list::schedule(ctx.get_executor(), "app", [] { throw std::runtime_error("boom"); });
    registry_list::schedule(ctx.get_executor(), "app", [&ran] { ran.push_back(2); });
    ctx.run();
    EXPECT_EQ(ran, std::vector<int>{2});
    // the queue is free again: a later op starts a new drainer
    registry_list::schedule(ctx.get_executor(), "app", [&ran] { ran.push_back(3); });
    // A context that has run out of work is stopped, and `run` would return at once without this
    // call.
    ctx.restart();
    ctx.run();
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

}  // namespace source_registry_test
