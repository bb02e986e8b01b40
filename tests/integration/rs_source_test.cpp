// The REST server's source routes: the real binary, its real configuration server, a fake engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_source_test {

namespace fs = std::filesystem;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;
using zeri::test::RecordedRequest;

using zeri::test::message;

// The application setting without an "ingest" member. Adding a source to such an application makes
// the REST server post a stream start to the engine straight away.
constexpr const char* kPull = R"({"app_type":"live","source_type":"RTMP_PULL"})";
// A JSON boolean false under "ingest"/"static" makes the application on-demand: an added source is
// stored and no start is posted to the engine.
constexpr const char* kOnDemand = R"({"app_type":"live","source_type":"RTMP_PULL","ingest":{"static":false}})";
// The same word as a JSON string. It does not count as false, so streams here start at once, just
// as under kPull.
constexpr const char* kTextFalse = R"({"app_type":"live","source_type":"RTMP_PULL","ingest":{"static":"false"}})";
// An application of the push kind exists but takes no stored sources: an add to it is answered
// 500, not the 404 that an unknown application gets.
constexpr const char* kPush = R"({"app_type":"live","source_type":"RTMP_PUSH"})";

std::string forward_file(std::string_view app, std::string_view stream, std::string_view name) {
    return fmt::format(R"({{"app_name":"{}","stream_name":"{}","protocol":"RTMP","url":"rtmp://out/{}"}})", app,
                       stream, name);
}

// Builds the one configuration tree that all suites here start from. The two parameters select the
// uncooperative peers: std::nullopt stands for an engine that cannot be reached, and a white list
// without the local address makes the configuration server refuse the REST server.
OrvaneOptions options(std::optional<std::uint16_t> engine_port, std::string cs_white_list = "127.0.0.1") {
    OrvaneOptions o;
    o.templates = false;
    o.engine_port = engine_port;
    // The white list is captured by copy because the lambda is kept in the returned options and
    // runs after this function's parameter is gone.
    o.edit = [cs_white_list](boost::json::object& server, boost::json::object&) {
        server["config_server"].as_object()["white_ip_list"] = cs_white_list;
    };
    // Tests that change a record have one of their own, because edits and deletes persist for the
    // rest of a suite. The "listing" application stands apart so that adds made elsewhere cannot
    // change its three sources. Forward f1 belongs to fwd_src, a source that is not stored until a
    // test adds it, and f3 belongs to a stream no test starts, so it must not turn up in any
    // forward group.
    o.files = {
        {"conf/live/application.json", kPull},
        {"conf/ondemand/application.json", kOnDemand},
        {"conf/textfalse/application.json", kTextFalse},
        {"conf/push/application.json", kPush},
        {"conf/app404/application.json", kPull},
        {"conf/listing/application.json", kPull},
        // stored sources, one per case that needs one
        {"conf/live/source/s_edit.stream", R"({"url":"rtmp://old","keep":1})"},
        {"conf/live/source/s_del.stream", R"({"url":"rtmp://del"})"},
        {"conf/live/source/p_read.stream", R"({"url":"rtmp://p","k":1})"},
        {"conf/live/source/p_named.stream", R"({"source_name":"other","url":"rtmp://p"})"},
        {"conf/live/source/p_write.stream", R"({"url":"rtmp://w","old":true})"},
        {"conf/live/source/st1.stream", R"({"url":"rtmp://st1"})"},
        {"conf/live/source/st_bare.stream", R"({"url":"rtmp://bare"})"},
        {"conf/live/source/st500.stream", R"({"url":"rtmp://st500"})"},
        {"conf/ondemand/source/od.stream", R"({"url":"rtmp://od"})"},
        {"conf/ondemand/source/od_del.stream", R"({"url":"rtmp://od"})"},
        {"conf/app404/source/s.stream", R"({"url":"rtmp://s"})"},
        {"conf/listing/source/cam1.stream", R"({"url":"rtsp://h/1"})"},
        {"conf/listing/source/webcam.stream", R"({"url":"rtmp://h/2","x":1})"},
        {"conf/listing/source/Cam2.stream", R"({"url":"rtsp://h/3"})"},
        // stored forwards of the streams that get started
        {"conf/live/forward/f1.target", forward_file("live", "fwd_src", "f1")},
        {"conf/live/forward/f2.target", forward_file("live", "st1", "f2")},
        {"conf/live/forward/f3.target", forward_file("live", "other", "f3")},
        {"conf/app404/forward/f4.target", forward_file("app404", "s", "f4")},
    };
    return o;
}

// Turns bad JSON into a string value holding the text, so a failed comparison prints what was
// received instead of ending in an exception. Two parsed objects compare equal whatever the order
// of their keys; tests that care about key order compare the body text instead.
boost::json::value parse(const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    return ec ? boost::json::value("<not json: " + text + ">") : v;
}

// Starts one engine and one server for the whole suite, so stored files and log lines carry over
// from test to test while the engine's request record is emptied before each. A new test needs
// source names that no other test changes, or it will depend on the order of execution.
class SourceRoutes : public ::testing::Test {
protected:
    // The engine has to exist first, since its port goes into the server's configuration.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<FakeEngine>();
        orvane_ = std::make_unique<Orvane>(options(engine_->port()));
    }
    // Reverse order of the set-up: the server goes before the engine it may still be calling.
    static void TearDownTestSuite() {
        orvane_.reset();
        engine_.reset();
    }
    // Request counts are exact in many tests, so what the engine recorded for the previous test
    // must be gone before the next one begins.
    void SetUp() override {
        engine_->set_default(FakeReply{});
        engine_->clear_requests();
    }

    static Orvane& o() { return *orvane_; }
    // Polls, because a line can reach the file after the answer has reached the client. The search
    // covers the whole log since the suite started, so a line proves something about one test when
    // it contains a name or URL that no earlier test used.
    static bool logged(const std::string& line) {
        return zeri::test::eventually(
            [&] { return orvane_->read("logs/zeri-access.log").find(line) != std::string::npos; });
    }
    // Waits for `n` requests of this method and path.
    static std::vector<RecordedRequest> wait_for(std::string_view method, std::string_view path, std::size_t n = 1) {
        // The outcome of the wait is dropped on purpose: if the requests do not come, the caller
        // gets the shorter list and its size assertion reports the failure.
        zeri::test::eventually([&] { return engine_->requests_to(method, path).size() >= n; });
        // Read afresh after the wait, so the list may hold more than `n` requests; callers that
        // assert an exact size also catch a surplus that has arrived by now.
        return engine_->requests_to(method, path);
    }
    // Takes the source name in its plain form, not percent-encoded: "live" and "s_edit" lead to
    // conf/live/source/s_edit.stream.
    static std::string stored(std::string_view app, std::string_view source) {
        return o().read(fs::path("conf") / std::string(app) / "source" / (std::string(source) + ".stream"));
    }
    static bool has_source(std::string_view app, std::string_view source) {
        return o().exists(fs::path("conf") / std::string(app) / "source" / (std::string(source) + ".stream"));
    }

    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
};

std::unique_ptr<FakeEngine> SourceRoutes::engine_;
std::unique_ptr<Orvane> SourceRoutes::orvane_;

// The one-stream group posted to the engine names the source as its stream.
void expect_stream_start(const RecordedRequest& r, std::string_view app, std::string_view source, std::string_view url) {
    EXPECT_EQ(r.header("Content-type"), "application/json");
    auto group = parse(r.body);
    // A failed ASSERT leaves this helper but not the test that called it. It is needed before the
    // at() calls, which throw on a value that is not an object.
    ASSERT_TRUE(group.is_object()) << r.body;
    EXPECT_EQ(group.at("app"), boost::json::value(app));
    const auto& list = group.at("list").as_array();
    // Guards the list[0] accesses below, and also shows that the group carries this one stream and
    // no other stored source of the application.
    ASSERT_EQ(list.size(), 1u) << r.body;
    EXPECT_EQ(list[0].at("stream"), boost::json::value(source));
    EXPECT_EQ(list[0].at("url"), boost::json::value(url));
}

// The forward group holds the stream's stored forwards by name.
void expect_forwards(const RecordedRequest& r, std::set<std::string> names) {
    EXPECT_EQ(r.header("Content-type"), "application/json");
    auto group = parse(r.body);
    ASSERT_TRUE(group.is_object()) << r.body;
    // Collected into a set because the order of the forwards in the group is not part of what is
    // checked.
    std::set<std::string> got;
    for (const auto& e : group.at("list").as_array()) got.insert(std::string(e.at("name").as_string()));
    EXPECT_EQ(got, names);
}

// ---- add, edit, delete ---------------------------------------------------------------------

TEST_F(SourceRoutes, AddStoresTheSourceThenStartsItsStreamAndForwards) {
    // "note" is unknown to the route and must not be stored. "source_url" is stored as "url", and
    // "source_name" becomes the file name instead of a member, which is why the stored record
    // below has a single key.
    auto r = o().rs("POST", "/v1/apps/live/source", R"({"source_url":"rtmp://h/a/b","note":[1],"source_name":"fwd_src"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "add source success"));
    EXPECT_EQ(parse(stored("live", "fwd_src")), parse(R"({"url":"rtmp://h/a/b"})"));

    // The answer to an add does not wait for the engine, so its requests have to be waited for.
    auto streams = wait_for("POST", "/v1/applications/live/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "live", "fwd_src", "rtmp://h/a/b");
    auto forwards = wait_for("POST", "/v1/applications/live/streams/fwd_src/forwards");
    ASSERT_EQ(forwards.size(), 1u);
    expect_forwards(forwards[0], {"f1"});
    // the stream goes first, the forwards only after the engine took it
    auto all = engine_->requests();
    // Both kinds of request have been seen by now, so a total of two rules out a repeated start or
    // a call to another path.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, "/v1/applications/live/streams");
    EXPECT_TRUE(logged("INFO - zeri::rs::source::add - send request to Orvane Config Server : post " +
                       o().config_url("/v1/cs/apps/live/source")));
    // After storing, the server fetches the record back from the configuration server, and the
    // stream start is built from that stored form.
    EXPECT_TRUE(logged("INFO - zeri::rs::source::common - send request to Orvane Config Server : get " +
                       o().config_url("/v1/cs/apps/live/sources/fwd_src")));
}

TEST_F(SourceRoutes, OnlyAJsonFalseStaticLeavesTheStreamToDemand) {
    auto od = o().rs("POST", "/v1/apps/ondemand/source", R"({"source_name":"od_new","source_url":"rtmp://x"})");
    EXPECT_EQ(od.status, 200);
    EXPECT_EQ(od.body, message(200, "add source success"));
    // Waiting for this line fixes the moment at which the server decided to leave the engine
    // alone. Without it, the empty list at the end of the test could just mean that the request
    // had not been sent yet.
    EXPECT_TRUE(logged("INFO - zeri::rs::source::add - the source will be started on demand,Now,We need do nothing"));
    EXPECT_TRUE(has_source("ondemand", "od_new"));

    // Doubles as the sequence point for the check on the on-demand application: once this stream
    // has arrived, a start sent for the earlier add would have been recorded too.
    auto text = o().rs("POST", "/v1/apps/textfalse/source", R"({"source_name":"tf","source_url":"rtmp://tf"})");
    EXPECT_EQ(text.status, 200);
    auto streams = wait_for("POST", "/v1/applications/textfalse/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "textfalse", "tf", "rtmp://tf");
    // the on-demand add had logged its decision before this later add was even sent
    EXPECT_TRUE(engine_->requests_to("POST", "/v1/applications/ondemand/streams").empty());
}

TEST_F(SourceRoutes, AddAnswersByBodyAndConfigurationServer) {
    struct Row {
        const char* app;
        std::string body;
        long status;
        std::string reply;
    };
    // The order matters for the first two rows: the 409 depends on the record that the first
    // stores. A body that parses but is no object, such as [] or 5, counts as a missing property,
    // not as an invalid body. A value of the wrong type (null, 12) is also "missing", while an
    // empty string or a name with a slash, a backslash or just dots is "invalid". In the last two
    // rows the application decodes to "a/b" and "..", which are answered like an unknown
    // application.
    const Row rows[] = {
        {"live", R"({"source_name":"dup","source_url":"rtmp://d"})", 200, message(200, "add source success")},
        {"live", R"({"source_name":"dup","source_url":"rtmp://d"})", 409, message(409, "duplicated source name!")},
        {"ghost", R"({"source_name":"a","source_url":"rtmp://d"})", 404, message(404, "the app is not exist")},
        {"push", R"({"source_name":"a","source_url":"rtmp://d"})", 500, message(500, "add source failed,internal error")},
        {"live", "", 400, message(400, "the request body is invalid!")},
        {"live", "{", 400, message(400, "the request body is invalid!")},
        {"live", "[]", 400, message(400, "the property source_name is missing")},
        {"live", "5", 400, message(400, "the property source_name is missing")},
        {"live", R"({"source_name":null,"source_url":"u"})", 400, message(400, "the property source_name is missing")},
        {"live", R"({"source_name":"a"})", 400, message(400, "the property source_url is missing")},
        {"live", R"({"source_name":"a","source_url":12})", 400, message(400, "the property source_url is missing")},
        {"live", R"({"source_name":"a","source_url":""})", 400, message(400, "the property source_url is invalid")},
        {"live", R"({"source_name":"","source_url":"u"})", 400, message(400, "the property source_name is invalid")},
        {"live", R"({"source_name":"a/b","source_url":"u"})", 400, message(400, "the property source_name is invalid")},
        {"live", R"({"source_name":"..","source_url":"u"})", 400, message(400, "the property source_name is invalid")},
        {"live", R"({"source_name":"a\\b","source_url":"u"})", 400, message(400, "the property source_name is invalid")},
        {"a%2Fb", R"({"source_name":"a","source_url":"u"})", 404, message(404, "the app is not exist")},
        {"%2E%2E", R"({"source_name":"a","source_url":"u"})", 404, message(404, "the app is not exist")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.app, row.body));
        auto r = o().rs("POST", fmt::format("/v1/apps/{}/source", row.app), row.body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.reply);
    }
    // Most refused rows use the name "a", so one file check shows that none of them left a record
    // in "live".
    EXPECT_FALSE(o().exists("conf/live/source/a.stream"));
    EXPECT_TRUE(logged("WARN - zeri::rs::source::add - response from Orvane Config Server, status code = 409, body = "));
    // only the first add of "dup" got as far as the engine
    auto streams = wait_for("POST", "/v1/applications/live/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "live", "dup", "rtmp://d");
}

TEST_F(SourceRoutes, AddWithoutAJsonContentTypeIsAccepted) {
    // The request is put together by hand to carry text/plain; the body is still read as JSON. The
    // on-demand application keeps the add from posting a stream start to the engine.
    zeri::test::CurlRequest req;
    req.method = "POST";
    req.url = o().rest_url("/v1/apps/ondemand/source");
    req.headers = {"Content-Type: text/plain"};
    req.body = R"({"source_name":"plain","source_url":"rtmp://p"})";
    auto r = zeri::test::curl_perform(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "add source success"));
    EXPECT_TRUE(has_source("ondemand", "plain"));
}

TEST_F(SourceRoutes, EditRewritesTheUrlAndRestartsTheStream) {
    // Edit merges, it does not replace: "url" is overwritten, the stored "keep" survives, and the
    // unknown "extra" from the body is dropped.
    auto r = o().rs("PUT", "/v1/apps/live/sources/s_edit", R"({"source_url":"rtmp://new","extra":{"a":1}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "edit source success"));
    EXPECT_EQ(parse(stored("live", "s_edit")), parse(R"({"url":"rtmp://new","keep":1})"));
    auto streams = wait_for("POST", "/v1/applications/live/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "live", "s_edit", "rtmp://new");
    EXPECT_TRUE(logged("INFO - zeri::rs::source::edit - send request to Orvane Config Server : put " +
                       o().config_url("/v1/cs/apps/live/sources/s_edit")));
}

TEST_F(SourceRoutes, EditAnswersByBodyAndConfigurationServer) {
    struct Row {
        std::string path;
        std::string body;
        long status;
        std::string reply;
    };
    // A missing source and a missing application give the same text here, unlike in the properties
    // routes. "a%2Fb" and "%2E" decode to "a/b" and ".", names that cannot be a stored source, and
    // also end in 404. The body rows use s_edit, but since they are refused they leave its record
    // as it was.
    const Row rows[] = {
        {"live/sources/missing", R"({"source_url":"u"})", 404, message(404, "the app is not exist")},
        {"ghost/sources/s_edit", R"({"source_url":"u"})", 404, message(404, "the app is not exist")},
        {"live/sources/s_edit", "", 400, message(400, "the request body is invalid!")},
        {"live/sources/s_edit", "[]", 400, message(400, "the property source_url is missing")},
        {"live/sources/s_edit", R"({"source_url":null})", 400, message(400, "the property source_url is missing")},
        {"live/sources/s_edit", R"({"source_url":""})", 400, message(400, "the property source_url is invalid")},
        {"live/sources/a%2Fb", R"({"source_url":"u"})", 404, message(404, "the app is not exist")},
        {"live/sources/%2E", R"({"source_url":"u"})", 404, message(404, "the app is not exist")},
        // blanks are a URL as far as this route is concerned
        {"ondemand/sources/od", R"({"source_url":"   "})", 200, message(200, "edit source success")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " " + row.body);
        auto r = o().rs("PUT", "/v1/apps/" + row.path, row.body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.reply);
    }
    // The three blanks are stored untrimmed. "od" keeps this URL for the rest of the suite, so
    // later tests must not rely on its original value; the start test that uses it checks the
    // status, the reply and the number of engine calls.
    EXPECT_EQ(parse(stored("ondemand", "od")), parse(R"({"url":"   "})"));
}

TEST_F(SourceRoutes, DeleteRemovesTheSourceAndStopsTheStream) {
    // The engine is told to fail the stop. The client still gets 200, because the answer follows
    // the removal in the configuration server and the engine's failure ends up in the log.
    engine_->on("DELETE", "/v1/applications/live/streams/s_del", FakeReply{.status = 404, .body = "no stream"});
    auto r = o().rs("DELETE", "/v1/apps/live/sources/s_del");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "delete source success"));
    EXPECT_FALSE(has_source("live", "s_del"));
    auto stops = wait_for("DELETE", "/v1/applications/live/streams/s_del");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].header("Content-type"), "application/json");
    // The stop carries a JSON content type although it has no body.
    EXPECT_EQ(stops[0].body, "");
    EXPECT_TRUE(logged("INFO - zeri::rs::source::delete - send request to Orvane Config Server : " +
                       o().config_url("/v1/cs/apps/live/sources/s_del")));
    EXPECT_TRUE(logged("INFO - zeri::rs::stream::common - send request to Orvane Engine Server : delete " +
                       engine_->base_url() + "/v1/applications/live/streams/s_del"));
    // The search is byte for byte, so this text has to follow the server's own spelling of the
    // line.
    EXPECT_TRUE(logged("WARN - zeri::rs::stream::common - response from Orvane Egine Server, status code = 404, "
                       "body = no stream"));

    // on-demand applications get the stop as well
    auto od = o().rs("DELETE", "/v1/apps/ondemand/sources/od_del");
    EXPECT_EQ(od.status, 200);
    EXPECT_EQ(wait_for("DELETE", "/v1/applications/ondemand/streams/od_del").size(), 1u);
}

TEST_F(SourceRoutes, DeleteOfWhatIsNotThereIsNotFound) {
    // A missing source, a missing application and names that decode to "a/b" or ".." all share one
    // status and one text, so the client cannot tell them apart.
    for (const char* path : {"live/sources/none", "ghost/sources/s_del", "live/sources/a%2Fb", "%2E%2E/sources/x"}) {
        SCOPED_TRACE(path);
        auto r = o().rs("DELETE", std::string("/v1/apps/") + path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, message(404, "the source is not exist"));
    }
    // The stop is sent after a successful removal, so refused deletes leave the engine untouched.
    EXPECT_EQ(engine_->request_count(), 0u);
}

// ---- names with characters that mean something in a URL ------------------------------------

TEST_F(SourceRoutes, OddSourceNamesTravelEncoded) {
    // The space, '#', '&' and '?' would each break a URL if sent raw: '#' would cut off the rest
    // as a fragment and '?' would start a query. None of them needs escaping inside a JSON string,
    // so the plain name can be pasted into the body.
    const std::string name = "cam #1&x y?z";
    const std::string encoded = "cam%20%231%26x%20y%3Fz";
    auto r = o().rs("POST", "/v1/apps/live/source", fmt::format(R"({{"source_name":"{}","source_url":"rtmp://o"}})", name));
    EXPECT_EQ(r.status, 200) << r.body;
    // The file on disk carries the plain name; encoding applies to URLs alone.
    EXPECT_TRUE(has_source("live", name));
    auto streams = wait_for("POST", "/v1/applications/live/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "live", name, "rtmp://o");
    // The encoded form must appear in the server's own request to the configuration server, which
    // shows that the name is encoded again on the way out after being decoded from the body.
    EXPECT_TRUE(logged("send request to Orvane Config Server : get " +
                       o().config_url("/v1/cs/apps/live/sources/" + encoded)));

    auto read = o().rs("GET", "/v1/apps/live/sources/" + encoded + "/properties");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(parse(read.body), parse(fmt::format(R"({{"code":200,"data":{{"url":"rtmp://o","source_name":"{}"}}}})", name)));

    auto del = o().rs("DELETE", "/v1/apps/live/sources/" + encoded);
    EXPECT_EQ(del.status, 200) << del.body;
    // The engine's record is matched against the encoded path, so a stop sent with the raw name
    // would not be found.
    EXPECT_EQ(wait_for("DELETE", "/v1/applications/live/streams/" + encoded).size(), 1u);
    EXPECT_FALSE(has_source("live", name));
}

// ---- list and properties -------------------------------------------------------------------

TEST_F(SourceRoutes, ListFiltersInTheConfigurationServersOrder) {
    // The configuration server is asked directly for the reference list. Its order is not assumed,
    // so the expected answers are cut from this list instead of being written out. The array is
    // held by value because the parsed document is a temporary.
    auto all = parse(o().cs("GET", "/v1/cs/apps/listing/sources").body).at("list").as_array();
    ASSERT_EQ(all.size(), 3u);
    struct Row {
        const char* query;
        std::set<std::string> names;
    };
    // Filters are case-sensitive substring matches: "cam" finds cam1 and webcam but not Cam2. Two
    // filters must both match, so "cam" with "rtsp" leaves cam1, as webcam has an rtmp URL. An
    // empty filter lets everything through and the unknown "page" is ignored.
    const Row rows[] = {
        {"", {"cam1", "webcam", "Cam2"}},
        {"?source_name=", {"cam1", "webcam", "Cam2"}},
        {"?page=1&source_url=", {"cam1", "webcam", "Cam2"}},
        {"?source_name=cam", {"cam1", "webcam"}},
        {"?source_name=cam&source_url=rtsp", {"cam1"}},
        {"?source_url=rtsp", {"cam1", "Cam2"}},
        {"?source_name=zzz", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        boost::json::array expected;
        for (const auto& e : all)
            if (row.names.contains(std::string(e.at("source_name").as_string()))) expected.push_back(e);
        auto r = o().rs("GET", std::string("/v1/apps/listing/sources") + row.query);
        EXPECT_EQ(r.status, 200);
        // Compared as text, so the records must come through with their keys, order and extra
        // members (such as "x" of webcam) unchanged, and "code" must precede "list".
        EXPECT_EQ(r.body, boost::json::serialize(boost::json::object{{"code", 200}, {"list", expected}}));
    }

    // A repeated parameter is an error, not a case of last one wins. Just the start of the message
    // is checked; the rest is left open.
    auto twice = o().rs("GET", "/v1/apps/listing/sources?source_name=a&source_name=b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Query deserialize error")) << twice.body;
    auto ghost = o().rs("GET", "/v1/apps/ghost/sources");
    EXPECT_EQ(ghost.status, 404);
    EXPECT_EQ(ghost.body, message(404, "the app is not exist"));
    // Decodes to "a/../live", which as a file path would lead back to an existing application. It
    // must be refused as a name, not resolved.
    auto bad = o().rs("GET", "/v1/apps/a%2F..%2Flive/sources");
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(bad.body, message(404, "the app is not exist"));
}

TEST_F(SourceRoutes, PropertiesReadNamesTheRecordAfterThePath) {
    struct Row {
        const char* path;
        long status;
        std::string reply;
    };
    // Replies are compared as text, so key order counts. For p_read "source_name" is appended
    // after the stored keys. For p_named the stored value "other" is replaced in place, so the key
    // stays first.
    const Row rows[] = {
        {"live/sources/p_read", 200, R"({"code":200,"data":{"url":"rtmp://p","k":1,"source_name":"p_read"}})"},
        {"live/sources/p_named", 200, R"({"code":200,"data":{"source_name":"p_named","url":"rtmp://p"}})"},
        {"live/sources/none", 404, message(404, "the source referred is not exist")},
        {"ghost/sources/p_read", 404, message(404, "the source referred is not exist")},
        {"live/sources/a%2Fb", 404, message(404, "the source referred is not exist")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto r = o().rs("GET", fmt::format("/v1/apps/{}/properties", row.path));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.reply);
    }
    EXPECT_TRUE(logged("INFO - zeri::rs::source::get_source_property - send request to Orvane Config Server : get " +
                       o().config_url("/v1/cs/apps/live/sources/p_read")));
}

TEST_F(SourceRoutes, PropertiesWriteReplacesAllButTheUrl) {
    struct Row {
        const char* path;
        std::string body;
        long status;
        std::string reply;
    };
    // The row that succeeds comes last because it changes the record the others name. Unlike in
    // the add route, a body that is valid JSON but no object ([1], 7) is an invalid request here.
    // An empty object is acceptable as a body, so the "{}" rows get as far as the 404.
    const Row rows[] = {
        {"live/sources/p_write", "{", 400, message(400, "invalid request!")},
        {"live/sources/p_write", "", 400, message(400, "invalid request!")},
        {"live/sources/p_write", "[1]", 400, message(400, "invalid request!")},
        {"live/sources/p_write", "7", 400, message(400, "invalid request!")},
        {"live/sources/none", "{}", 404, message(404, "the source referred is not exist")},
        {"ghost/sources/p_write", "{}", 404, message(404, "the source referred is not exist")},
        {"live/sources/%2E%2E", "{}", 404, message(404, "the source referred is not exist")},
        {"live/sources/p_write", R"({"b":2,"a":{"z":1},"url":"ignored"})", 200, message(200, "set properties success")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + std::string(" ") + row.body);
        auto r = o().rs("POST", fmt::format("/v1/apps/{}/properties", row.path), row.body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.reply);
    }
    // The stored URL outlives the write even though the body brought its own "url", "old" is gone
    // because the body did not repeat it, and "b" is new.
    auto doc = parse(stored("live", "p_write"));
    EXPECT_EQ(doc.at("url"), boost::json::value("rtmp://w"));
    EXPECT_EQ(doc.at("b"), boost::json::value(2));
    EXPECT_FALSE(doc.as_object().contains("old"));
    // no command for the engine: a running stream keeps its settings until restarted
    EXPECT_EQ(engine_->request_count(), 0u);
}

// ---- start ---------------------------------------------------------------------------------

TEST_F(SourceRoutes, StartPostsTheStreamThenItsForwards) {
    auto r = o().rs("PUT", "/v1/apps/live/sources/st1/start");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "start source success!"));
    // No wait here, unlike in the add test: the answer to a start depends on the engine's status,
    // so the stream request has been recorded before the answer arrives. The forwards may follow
    // later and are waited for.
    auto streams = engine_->requests_to("POST", "/v1/applications/live/streams");
    ASSERT_EQ(streams.size(), 1u);
    expect_stream_start(streams[0], "live", "st1", "rtmp://st1");
    auto forwards = wait_for("POST", "/v1/applications/live/streams/st1/forwards");
    ASSERT_EQ(forwards.size(), 1u);
    // Forwards are picked by stream name: f1 and f3 are stored in the same application but belong
    // to other streams.
    expect_forwards(forwards[0], {"f2"});
}

TEST_F(SourceRoutes, StartAnswersByWhatItCouldFetchAndTheEngineStatus) {
    // The engine's 404 is passed on as a 404, while 201 counts as a failure and becomes a 500 even
    // though HTTP calls it a success.
    engine_->on("POST", "/v1/applications/app404/streams", FakeReply{.status = 404, .body = "no app"});
    engine_->on("POST", "/v1/applications/ondemand/streams", FakeReply{.status = 201, .body = "{}"});
    struct Row {
        const char* path;
        long status;
        std::string reply;
        // Tells apart rows with equal answers: app404 gets its 404 from the engine after one call,
        // while "a%2Fb" gets the same text with no call at all.
        std::size_t engine_calls;
    };
    const Row rows[] = {
        {"ghost/sources/st1", 500, message(500, "start source fail,internal error!"), 0},
        {"live/sources/none", 500, message(500, "start source fail,internal error!"), 0},
        {"app404/sources/s", 404, message(404, "the app referred is not exist!"), 1},
        {"ondemand/sources/od", 500, message(500, "start source fail,internal error!"), 1},
        {"live/sources/a%2Fb", 404, message(404, "the app referred is not exist!"), 0},
        // a stream without stored forwards is started alone
        {"live/sources/st_bare", 200, message(200, "start source success!"), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Cleared for each row so that engine_calls is a count for that row and not a running
        // total.
        engine_->clear_requests();
        auto r = o().rs("PUT", fmt::format("/v1/apps/{}/start", row.path));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.reply);
        EXPECT_EQ(engine_->request_count(), row.engine_calls);
    }
    // the later start reached the engine after any forward request of the earlier ones
    EXPECT_TRUE(engine_->requests_to("POST", "/v1/applications/app404/streams/s/forwards").empty());
}

// ---- peers that do not cooperate -----------------------------------------------------------

TEST(SourceRoutesEngineDown, ChangesAreStoredAndTheEngineFailureLogged) {
    // A server of its own, started from fresh files, so st1 and s_del are there whatever the other
    // suite did to its copies.
    Orvane o(options(std::nullopt));
    auto start = o.rs("PUT", "/v1/apps/live/sources/st1/start");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(start.body, message(500, "start source fail,internal error!"));
    // The same dead engine fails a start but not a delete: the start has nothing to report without
    // the engine, while the delete is complete once the record is removed.
    auto del = o.rs("DELETE", "/v1/apps/live/sources/s_del");
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, message(200, "delete source success"));
    // Exceptions go to the error log, not to the access log that SourceRoutes::logged reads. The
    // text after the colon depends on the platform and is left out of the search.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-error.log")
                   .find("ERROR - zeri::rs::stream::common - http request to Orvane Engine Server meet exception : ") !=
               std::string::npos;
    }));
}

// The configuration server refuses the REST server's address: every relay is a failure status.
TEST(SourceRoutesConfigRefuses, EveryRouteAnswersItsFailureText) {
    // Declared before the server so that it is destroyed after it.
    FakeEngine engine;
    Orvane o(options(engine.port(), "10.9.9.9"));
    struct Row {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        std::string reply;
    };
    // The bodies are valid and the names exist in the stored files, so no row is stopped by the
    // route's own checks and the refusal is what each answer reports.
    const Row rows[] = {
        {"POST", "/v1/apps/live/source", R"({"source_name":"n","source_url":"u"})",
         message(500, "add source failed,internal error")},
        {"PUT", "/v1/apps/live/sources/s_edit", R"({"source_url":"u"})", message(500, "edit source failed,internal error")},
        {"DELETE", "/v1/apps/live/sources/s_del", std::nullopt, message(500, "delete source failed,internal error")},
        {"GET", "/v1/apps/live/sources", std::nullopt, message(500, "get source list failed,internal error")},
        {"GET", "/v1/apps/live/sources/p_read/properties", std::nullopt,
         message(500, "get source properties failed,internal error")},
        {"POST", "/v1/apps/live/sources/p_read/properties", "{}", message(500, "set properties failed,internal error")},
        {"PUT", "/v1/apps/live/sources/st1/start", std::nullopt, message(500, "start source fail,internal error!")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto r = o.rs(row.method, row.path, row.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, row.reply);
    }
    // A refused delete must leave the record in place, and no refused change or start may reach
    // the engine.
    EXPECT_TRUE(o.exists("conf/live/source/s_del.stream"));
    EXPECT_EQ(engine.request_count(), 0u);
}

}  // namespace rs_source_test
