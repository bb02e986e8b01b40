// Registry edits of the forward routes.
#include <gtest/gtest.h>

#include "common/registry.h"
#include "core/json.h"
#include "cs/forward/registry.h"

// Named, not anonymous: the test files are compiled in batches.
namespace forward_registry_test {

using zeri::common::APP_CONF_LIST;
using namespace zeri::cs::forward;

// Edits the process-wide application registry through the add, update and remove functions and
// compares the whole forwards list afterwards. Each test starts from the same two seeded
// applications and clears the registry at its end, because the entries would otherwise outlive the
// test. The helper below turns literal text into the objects that are inserted.
boost::json::object doc(std::string_view text) { return boost::json::parse(text).as_object(); }

class ForwardRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        APP_CONF_LIST().clear();
        // The name "a" occurs twice to show which one an edit hits, and the number 7 stands
        // between the objects as an element that edits have to step over and keep.
        APP_CONF_LIST().insert("live", doc(R"({"name":"live","forwards":[
            {"stream_name":"s","url":"1","forward_name":"a"},7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"}]})"));
        // Here forwards is an object, not an array, for the test of lists that cannot be edited.
        APP_CONF_LIST().insert("bare", doc(R"({"name":"bare","forwards":{}})"));
    }
    void TearDown() override { APP_CONF_LIST().clear(); }
    static std::string forwards(const std::string& app) {
        auto entry = APP_CONF_LIST().get(app);
        // A marker of its own keeps a missing application apart from one whose list is empty.
        return entry ? zeri::json::compact(entry->at("forwards")) : "<no entry>";
    }
};

struct Step {
    const char* name;
    // Stored as a function so that the edit runs inside the test, after SetUp has filled the
    // registry; the table itself is built earlier.
    std::function<void()> act;
    const char* forwards;  // of "live" afterwards
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class ForwardRegistryStep : public ForwardRegistry, public ::testing::WithParamInterface<Step> {};

TEST_P(ForwardRegistryStep, ChangesTheListAsExpected) {
    GetParam().act();
    EXPECT_EQ(forwards("live"), GetParam().forwards);
}

// Edits hit the first match only: removing "a" leaves the later "a" in place. An update stores the
// new document whole, so the old url is gone, and puts forward_name behind its keys. Adding a
// listed name replaces it, and updating an unknown one appends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardRegistryStep,
    ::testing::Values(
        Step{"add_appends", [] { add_forward_for_app("live", doc(R"({"url":"4","forward_name":"c"})")); },
             R"([{"stream_name":"s","url":"1","forward_name":"a"},7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"},{"url":"4","forward_name":"c"}])"},
        Step{"add_of_a_listed_name_replaces", [] { add_forward_for_app("live", doc(R"({"url":"4","forward_name":"b"})")); },
             R"([{"stream_name":"s","url":"1","forward_name":"a"},7,{"url":"4","forward_name":"b"},{"url":"3","forward_name":"a"}])"},
        Step{"update_replaces_the_first_with_name_last",
             [] { update_forward_for_app("live", "a", doc(R"({"app_name":"live","protocol":"RTMP"})")); },
             R"([{"app_name":"live","protocol":"RTMP","forward_name":"a"},7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"}])"},
        Step{"update_of_a_lost_forward_inserts_it",
             [] { update_forward_for_app("live", "z", doc(R"({"protocol":"UDP"})")); },
             R"([{"stream_name":"s","url":"1","forward_name":"a"},7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"},{"protocol":"UDP","forward_name":"z"}])"},
        Step{"remove_takes_the_first_and_keeps_order", [] { remove_forward_for_app("live", "a"); },
             R"([7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"}])"},
        Step{"remove_of_an_unknown_name", [] { remove_forward_for_app("live", "7"); },
             R"([{"stream_name":"s","url":"1","forward_name":"a"},7,{"url":"2","forward_name":"b"},{"url":"3","forward_name":"a"}])"}));

TEST_F(ForwardRegistry, NoEntryOrNoArrayChangesNothing) {
    add_forward_for_app("bare", doc(R"({"forward_name":"c"})"));
    // The empty object is the new document; nothing of it may reach the entry.
    update_forward_for_app("bare", "c", {});
    remove_forward_for_app("bare", "c");
    // An unknown application must not be created by adding a forward to it.
    add_forward_for_app("gone", doc(R"({"forward_name":"c"})"));
    EXPECT_EQ(forwards("bare"), "{}");
    EXPECT_EQ(forwards("gone"), "<no entry>");
}

}  // namespace forward_registry_test
