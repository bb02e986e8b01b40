// Engine forward entries: the start-up form from the files, the publish form from the registry.
#include <gtest/gtest.h>

#include "core/json.h"
#include "cs/forward/feed.h"
#include "engine/forward_entry.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cs_forward_common_test {

namespace fs = std::filesystem;
using zeri::engine::filter_forward_list;
using zeri::cs::forward::get_forward_entries;
using zeri::engine::rtmps_url;

// Checks two ways of building engine forward entries. Stored target files under conf/<app>/forward
// are read by get_forward_entries from the working directory, while filter_forward_list takes an
// in-memory array and one stream name. Both tables compare the result as compact text made by the
// function below, so key order and number form count as well as the values. The file tests share a
// fixture that moves the whole process into a temporary directory and back. A last table pins the
// scheme change of rtmps_url on its own.
std::string compact(const std::vector<boost::json::object>& list) {
    boost::json::array arr;
    for (const auto& o : list) arr.push_back(o);
    return zeri::json::compact(arr);
}

// get_forward_entries takes an application name and no root path, so the tree has to sit in the
// working directory. That directory belongs to the whole process, so these tests cannot run side
// by side in threads of one process.
class InConfTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the move, since TearDown has no other way back.
        old_ = fs::current_path();
        fs::current_path(tmp_.path());
        // Made for each test, even one that stores no file, so an empty result elsewhere does not
        // come from a missing directory by accident.
        fs::create_directories("conf/live/forward");
    }
    // gtest destroys the fixture after TearDown, so the process has left the temporary directory
    // by the time tmp_ goes away.
    void TearDown() override { fs::current_path(old_); }
    // The file name matters as much as the document: its part before .target becomes the name of
    // the entry, so "f.target" gives "name":"f".
    void forward(std::string_view name, std::string_view doc) const {
        tmp_.write(fmt::format("conf/live/forward/{}", name), doc);
    }
    zeri::test::TempDir tmp_;
    fs::path old_;
};

// ---- start-up form ------------------------------------------------------------------------

struct FeedCase {
    const char* name;
    const char* doc;    // stored in conf/live/forward/f.target
    // Holds one entry without the array brackets, which the test adds. It must not be null,
    // because its first character is read to tell the empty case.
    const char* entry;  // compact, key order included; "" when the document is left out
};

// gtest finds this by argument lookup and prints the case name in its reports instead of the raw
// bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface rather than TestWithParam because InConfTree already brings in the
// gtest Test base, and a second one would make the class ambiguous.
class FeedEntry : public InConfTree, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(FeedEntry, EditsTheDocumentInPlace) {
    const auto& c = GetParam();
    forward("f.target", c.doc);
    auto list = get_forward_entries("live");
    // A first character of zero means an empty expectation, which turns into "[]": a refused
    // document yields no entry at all, not an empty one.
    EXPECT_EQ(compact(list), std::string(*c.entry ? fmt::format("[{}]", c.entry) : "[]"));
}

// A macro and not a constant, because only literals join with their neighbours at compile time. It
// leaves out the opening brace so that a case can put keys in front, and it ends after the colon
// so that the protocol value must follow.
#define HEAD R"("app_name":"live","stream_name":"cam","protocol":)"

// The key orders the forward routes' documents turn into.
INSTANTIATE_TEST_SUITE_P(
    KeyOrders, FeedEntry,
    ::testing::Values(
        FeedCase{"udp", "{" HEAD R"("UDP","host":"10.0.0.9","port":5000})",
                 R"({"stream":"cam","name":"f","send_buf_size":524288,"url":"udp://10.0.0.9:5000"})"},
        FeedCase{"udp_send_buf", "{" HEAD R"("UDP","host":"h","port":1,"send_buf_size":1000})",
                 R"({"stream":"cam","name":"f","send_buf_size":1000,"url":"udp://h:1"})"},
        FeedCase{"udp_bind", "{" HEAD R"("UDP","host":"h","port":1,"bind_local_ip":"10.1.1.1"})",
                 R"({"stream":"cam","name":"f","send_buf_size":524288,"url":"udp://h:1","local_bind":{"host":"10.1.1.1","port":0}})"},
        FeedCase{"udp_send_buf_bind", "{" HEAD R"("UDP","host":"h","port":1,"send_buf_size":7,"bind_local_ip":"b"})",
                 R"({"stream":"cam","name":"f","send_buf_size":7,"url":"udp://h:1","local_bind":{"host":"b","port":0}})"},
        FeedCase{"rtmp", "{" HEAD R"("RTMP","url":"rtmp://h/a"})", R"({"stream":"cam","name":"f","url":"rtmp://h/a"})"},
        FeedCase{"rtmp_ssl_false", "{" HEAD R"("RTMP","url":"rtmp://h/a","ssl":false})",
                 R"({"stream":"cam","name":"f","ssl":false,"url":"rtmp://h/a"})"},
        FeedCase{"rtmp_ssl_true", "{" HEAD R"("RTMP","url":"rtmp://203.0.113.7/live/a","ssl":true})",
                 R"({"stream":"cam","name":"f","url":"rtmps://203.0.113.7/live/a"})"},
        FeedCase{"rtmp_ssl_bind", "{" HEAD R"("RTMP","url":"rtmp://h/a","ssl":true,"bind_local_ip":"b"})",
                 R"({"stream":"cam","name":"f","bind_local_ip":"b","url":"rtmps://h/a"})"},
        FeedCase{"rtmp_bind", "{" HEAD R"("RTMP","url":"rtmp://h/a","bind_local_ip":"b"})",
                 R"({"stream":"cam","name":"f","bind_local_ip":"b","url":"rtmp://h/a"})"},
        FeedCase{"srtcaller", "{" HEAD R"("SRTCALLER","host":"10.1.1.2","port":9000,"latency":200,"fc":128})",
                 R"({"stream":"cam","name":"f","url":"srt://10.1.1.2:9000?mode=caller&latency=200&fc=128"})"},
        FeedCase{"srtlistener_all_options", "{" HEAD R"("SRTLISTENER","host":"h","port":1,"latency":0,"sndbuf":2,"fc":3})",
                 R"({"stream":"cam","name":"f","url":"srt://h:1?mode=listener&latency=0&sndbuf=2&fc=3"})"},
        FeedCase{"srtlistener_bare", "{" HEAD R"("SRTLISTENER","host":"h","port":1})",
                 R"({"stream":"cam","name":"f","url":"srt://h:1?mode=listener"})"}));

INSTANTIATE_TEST_SUITE_P(
    Edges, FeedEntry,
    ::testing::Values(
        FeedCase{"send_buf_text_replaced_in_place", "{" HEAD R"("udp","host":"h","port":1,"send_buf_size":"1000","bind_local_ip":""})",
                 R"({"stream":"cam","name":"f","send_buf_size":524288,"url":"udp://h:1","bind_local_ip":""})"},
        FeedCase{"send_buf_negative", "{" HEAD R"("Udp","host":"h","port":1,"send_buf_size":-1})",
                 R"({"stream":"cam","name":"f","send_buf_size":524288,"url":"udp://h:1"})"},
        FeedCase{"send_buf_zero_kept", "{" HEAD R"("UDP","host":"h","port":1,"send_buf_size":0})",
                 R"({"stream":"cam","name":"f","send_buf_size":0,"url":"udp://h:1"})"},
        FeedCase{"srt_text_latency_stays", "{" HEAD R"("srtlistener","host":"h","port":1,"latency":"200","fc":7.0})",
                 R"({"stream":"cam","name":"f","url":"srt://h:1?mode=listener","fc":7.0,"latency":"200"})"},
        FeedCase{"upper_case_rtmp_scheme", "{" HEAD R"("RTMP","url":"RTMP://h/a","ssl":true})",
                 R"({"stream":"cam","name":"f","url":"rtmps://h/a"})"},
        FeedCase{"rtmps_not_doubled", "{" HEAD R"("RTMP","url":"rtmps://h/a","ssl":true})",
                 R"({"stream":"cam","name":"f","url":"rtmps://h/a"})"},
        FeedCase{"short_url_left_as_is", "{" HEAD R"("RTMP","url":"rtmp","ssl":true})",
                 R"({"stream":"cam","name":"f","url":"rtmp"})"},
        FeedCase{"other_protocol_keeps_its_keys", "{" HEAD R"("WEBRTC","host":"h","extra":[1]})",
                 R"({"stream":"cam","name":"f","extra":[1],"host":"h"})"},
        FeedCase{"existing_keys_keep_their_place", R"({"url":"old","stream":"x","name":"y",)" HEAD R"("RTMP","url2":1})",
                 R"({"url":"old","stream":"cam","name":"f","url2":1})"},
        FeedCase{"own_forward_name_passes_through", "{" HEAD R"("RTMP","url":"u","forward_name":"other"})",
                 R"({"stream":"cam","name":"f","forward_name":"other","url":"u"})"},
        FeedCase{"not_an_object", "[1,2]", ""},
        FeedCase{"stream_name_not_text", R"({"stream_name":1,"protocol":"UDP","host":"h","port":1})", ""},
        FeedCase{"udp_port_not_number", "{" HEAD R"("UDP","host":"h","port":"1"})", ""},
        FeedCase{"srt_without_host", "{" HEAD R"("SRTCALLER","port":1})", ""},
        FeedCase{"rtmp_url_not_text", "{" HEAD R"("RTMP","url":5,"ssl":true})", ""},
        FeedCase{"broken_json", "{" HEAD, ""}));

#undef HEAD

TEST_F(InConfTree, TakesOnlyRegularTargetFilesAndFollowsLinks) {
    const char* doc = R"({"stream_name":"s","protocol":"RTMP","url":"u"})";
    // The part before .target is empty here, yet the file counts and gives an entry with an empty
    // name.
    forward(".target", doc);
    forward("a.target.bak", doc);
    forward("a.TARGET", doc);
    forward("elsewhere.json", doc);
    // A directory with the right ending, which must be passed over and not opened as a document.
    fs::create_directories("conf/live/forward/b.target");
    // A relative link resolves from its own directory, so it reaches the elsewhere.json stored
    // above. That file is not taken under its own name; the entry is named after the link.
    fs::create_symlink("elsewhere.json", "conf/live/forward/linked.target");
    fs::create_symlink("missing.json", "conf/live/forward/dangling.target");
    // The byte ff cannot occur in UTF-8, so this name could not become a JSON string and the file
    // is left out.
    tmp_.write(std::string("conf/live/forward/bad\xff.target"), doc);

    std::vector<std::string> names;
    for (const auto& e : get_forward_entries("live")) names.emplace_back(e.at("name").as_string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "linked"}));
}

TEST_F(InConfTree, MissingApplicationOrDirectoryGivesNothing) {
    EXPECT_TRUE(get_forward_entries("nope").empty());
    EXPECT_TRUE(get_forward_entries("..").empty());
    // This call removes a directory only when it is empty, which holds because no document was
    // stored. The application directory stays, so this case differs from the unknown application
    // above.
    fs::remove("conf/live/forward");
    EXPECT_TRUE(get_forward_entries("live").empty());
}

// Entries are not merged by stream: two files that send "s" to different places give two entries.
// Only the count is compared, as the order of the files is not fixed.
TEST_F(InConfTree, TwoForwardsOfOneStreamBothCount) {
    forward("a.target", R"({"stream_name":"s","protocol":"RTMP","url":"a"})");
    forward("b.target", R"({"stream_name":"s","protocol":"RTMP","url":"b"})");
    EXPECT_EQ(get_forward_entries("live").size(), 2u);
}

// ---- publish form -------------------------------------------------------------------------

boost::json::array forwards(std::string_view text) { return boost::json::parse(text).as_array(); }

struct PublishCase {
    const char* name;
    const char* forwards;
    const char* stream;
    // Includes the array brackets, unlike the entry of a FeedCase, because one list can give
    // several entries or none.
    const char* entries;
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class PublishEntry : public ::testing::TestWithParam<PublishCase> {};

TEST_P(PublishEntry, BuildsFreshEntries) {
    const auto& c = GetParam();
    // The stream is handed over apart from the list, so a case can ask for a name that the list
    // does not hold.
    EXPECT_EQ(compact(filter_forward_list(forwards(c.forwards), c.stream)), c.entries);
}

// Here the name comes from forward_name and stands before the stream, and a wrong
// "send_buf_size":"9" gives 524288 behind the url. For RTMP the bind_local_ip is dropped, where
// the start-up form keeps it. Streams compare with case, so "Cam1" does not find "cam1". In the
// mixed list the number 7, the object without a stream, the other stream and the "s" forward
// without a name are skipped, which leaves "b" and then "a" in array order, unsorted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishEntry,
    ::testing::Values(
        PublishCase{"udp_every_key",
                    R"([{"app_name":"a","stream_name":"cam","protocol":"udp","host":"h","port":1,"bind_local_ip":"b","send_buf_size":9,"forward_name":"f"}])",
                    "cam", R"([{"name":"f","stream":"cam","url":"udp://h:1","local_bind":{"host":"b","port":0},"send_buf_size":9}])"},
        PublishCase{"udp_defaults", R"([{"stream_name":"cam","protocol":"UDP","host":"h","port":1,"bind_local_ip":"","send_buf_size":"9","forward_name":"f"}])",
                    "cam", R"([{"name":"f","stream":"cam","url":"udp://h:1","send_buf_size":524288}])"},
        PublishCase{"rtmp_ssl", R"([{"stream_name":"cam","protocol":"RTMP","url":"Rtmp://h/a","ssl":true,"bind_local_ip":"b","forward_name":"f"}])",
                    "cam", R"([{"name":"f","stream":"cam","url":"rtmps://h/a"}])"},
        PublishCase{"srt", R"([{"stream_name":"cam","protocol":"SRTCALLER","host":"h","port":1,"sndbuf":5,"forward_name":"f"}])",
                    "cam", R"([{"name":"f","stream":"cam","url":"srt://h:1?mode=caller&sndbuf=5"}])"},
        PublishCase{"other_protocol", R"([{"stream_name":"cam","protocol":"WEBRTC","url":"x","forward_name":"f"}])", "cam",
                    R"([{"name":"f","stream":"cam"}])"},
        PublishCase{"stream_compared_exactly", R"([{"stream_name":"cam1","protocol":"RTMP","url":"u","forward_name":"f"}])", "Cam1",
                    "[]"},
        PublishCase{"array_order_kept_others_skipped",
                    R"([{"stream_name":"s","protocol":"RTMP","url":"1","forward_name":"b"},
                        {"stream_name":"t","protocol":"RTMP","url":"2","forward_name":"x"},
                        7, {"protocol":"RTMP"},
                        {"stream_name":"s","protocol":"RTMP","url":"3"},
                        {"stream_name":"s","protocol":"RTMP","url":"4","forward_name":"a"}])",
                    "s", R"([{"name":"b","stream":"s","url":"1"},{"name":"a","stream":"s","url":"4"}])"},
        PublishCase{"empty", "[]", "s", "[]"}));

TEST(RtmpsUrl, TurnsOnlyRtmpUrls) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"rtmp://h/a", "rtmps://h/a"}, {"RtMp://h/a", "rtmps://h/a"}, {"rtmps://h/a", "rtmps://h/a"},
        {"RTMPS://h/a", "RTMPS://h/a"}, {"rtmp", std::nullopt}, {"rtmp:/h", std::nullopt},
        {"", std::nullopt}, {"http://h/a", std::nullopt}, {"srt://h", std::nullopt}};
    for (const auto& [in, out] : cases) EXPECT_EQ(rtmps_url(in), out) << in;
}

}  // namespace cs_forward_common_test
