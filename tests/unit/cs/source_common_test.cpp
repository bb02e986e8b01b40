// The engine's source lookups: the start-up list from the files, one source from the registry.
#include <gtest/gtest.h>

#include "core/json.h"
#include "cs/source/common.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace source_common_test {

namespace fs = std::filesystem;
using zeri::cs::source::get_source_info;
using zeri::cs::source::get_source_list;

// Checks two lookups of stream sources. `get_source_list` reads the files of one application
// relative to the working directory, so the fixture moves the process into a temporary directory
// and fills it per test. `get_source_info` searches a JSON array given by the caller and touches
// no files. Both are compared as compact JSON, which also fixes the key order.
std::string compact(const std::vector<boost::json::value>& list) {
    return zeri::json::compact(boost::json::array(list.begin(), list.end()));
}

class SourceLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // The working directory belongs to the whole process, so the old one is remembered for the
        // tests that follow.
        old_ = fs::current_path();
        fs::current_path(tmp_.path());
        // Stops at the application's directory. `source` below it appears only when a test writes
        // a file, which leaves the case of an application without sources testable.
        fs::create_directories("conf/pull");
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time `tmp_` goes away.
    void TearDown() override { fs::current_path(old_); }
    void source(std::string_view name, std::string_view doc) const {
        tmp_.write(fmt::format("conf/pull/source/{}", name), doc);
    }
    zeri::test::TempDir tmp_;
    fs::path old_;
};

TEST_F(SourceLookup, SortsByStreamBytesStably) {
    // The files are written out of order and each `url` holds the expected rank. Bytes decide: "B"
    // (0x42) precedes "a" (0x61), "a" precedes the longer "ab", and the empty name comes first.
    source("ab.stream", R"({"url":"3"})");
    source("a.stream", R"({"url":"2"})");
    source("B.stream", R"({"url":"1"})");
    source(".stream", R"({"url":"0"})");
    source("\xc3\xa9.stream", R"({"url":"4"})");  // é sorts after every ASCII letter
    EXPECT_EQ(compact(get_source_list("pull")),
              R"([{"url":"0","stream":""},{"url":"1","stream":"B"},{"url":"2","stream":"a"},)"
              R"({"url":"3","stream":"ab"},{"url":"4","stream":"é"}])");
}

TEST_F(SourceLookup, NameReplacesAStoredStreamInPlace) {
    // The file name wins over a stored `stream`, and the key keeps its first place instead of
    // moving to the end.
    source("cam.stream", R"({"stream":"old","url":"u","source_name":"kept"})");
    EXPECT_EQ(compact(get_source_list("pull")), R"([{"stream":"cam","url":"u","source_name":"kept"}])");
}

TEST_F(SourceLookup, LeavesOutWhatIsNoSourceFile) {
    source("ok.stream", R"({"url":"u"})");
    source("a.stream.bak", R"({"url":"u"})");
    source("a.json", R"({"url":"u"})");
    source("broken.stream", R"({"url":)");
    source("array.stream", "[1]");
    source("latin1.stream", "{\"url\":\"\xe9\"}");
    fs::create_directories("conf/pull/source/dir.stream");
    // The target is relative to the link's own directory. The link is followed and listed under
    // its own name, although `a.json` itself is left out for its extension.
    fs::create_symlink("a.json", "conf/pull/source/linked.stream");
    EXPECT_EQ(compact(get_source_list("pull")), R"([{"url":"u","stream":"linked"},{"url":"u","stream":"ok"}])");
}

TEST_F(SourceLookup, NoApplicationOrNoDirectoryGivesNothing) {
    // `conf/pull` exists here but has no `source` directory, which is an empty list and not an
    // error.
    EXPECT_TRUE(get_source_list("pull").empty());
    EXPECT_TRUE(get_source_list("absent").empty());
    EXPECT_TRUE(get_source_list("../conf").empty());
}

struct InfoCase {
    const char* name;
    const char* sources;
    const char* wanted;
    const char* found;  // compact, or "" for nothing
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class SourceInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(SourceInfo, FindsTheFirstEntryOfThatName) {
    const auto& c = GetParam();
    // An empty result is mapped to an empty text, which no compact JSON value can equal.
    auto found = get_source_info(boost::json::parse(c.sources).as_array(), c.wanted);
    EXPECT_EQ(found ? zeri::json::compact(*found) : "", c.found);
}

// With two entries named "a" the one with url 1 wins. Searching for "5" skips both the bare number
// and the numeric `source_name`, because nothing is converted to text for the comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceInfo,
    ::testing::Values(
        InfoCase{"first_of_two", R"([{"url":"1","source_name":"a"},{"url":"2","source_name":"a"}])", "a",
                 R"({"url":"1","source_name":"a"})"},
        InfoCase{"case_differs", R"([{"url":"1","source_name":"A"}])", "a", ""},
        InfoCase{"empty_list", "[]", "a", ""},
        InfoCase{"non_text_names_never_match", R"([5,{"source_name":5},{"url":"3","source_name":"5"}])", "5",
                 R"({"url":"3","source_name":"5"})"}));

}  // namespace source_common_test
