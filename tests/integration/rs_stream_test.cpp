// The REST server's stream and recording routes: the real binary against a fake engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_stream_test {

using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

using zeri::test::message;

// Pastes `record` directly before the closing brace, so a non-empty section has to bring its own
// leading comma. An empty one gives a document with no record member at all. The doubled braces
// are fmt escapes for single ones.
std::string app_file(std::string_view record) {
    return fmt::format(R"({{"app_type":"live","source_type":"RTMP_PULL"{}}})", record);
}

// Applications by their `record` section, for the recording order.
const std::vector<std::pair<std::string, std::string>> kApps = {
    {"live", app_file(R"(,"record":{"enable":false,"path":"/data/rec","max_segment_duration":6000})")},
    {"rec_slash", app_file(R"(,"record":{"path":"/data/rec/","max_segment_duration":0})")},
    {"rec_empty", app_file(R"(,"record":{"path":"","max_segment_duration":"6000"})")},
    {"rec_none", app_file("")},
    {"rec_bad", app_file(R"(,"record":{"path":5,"max_segment_duration":-1})")},
    {"rec_frac", app_file(R"(,"record":{"max_segment_duration":6000.5})")},
};

// Start options shared by the suite and by the test without an engine, so both serve the same
// applications. An empty `engine_port` stands for an engine that nobody can reach.
OrvaneOptions options(std::optional<std::uint16_t> engine_port) {
    OrvaneOptions o;
    o.templates = false;
    o.engine_port = engine_port;
    // The directory name is the application name in the routes: the first entry becomes
    // conf/live/application.json and is served below /v1/apps/live. An application outside kApps,
    // such as ghost, has no file and counts as unknown.
    for (const auto& [name, doc] : kApps) o.files.emplace_back("conf/" + name + "/application.json", doc);
    return o;
}

// One engine and one server serve all tests of the suite. Scripted replies outlive a test, because
// only the recorded requests are cleared in between. A test therefore sets the reply for each path
// it depends on, or uses stream names of its own (s1, t1, r1).
class StreamRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine comes first because its port is known only once it runs, and the server's
        // options need that port.
        engine_ = std::make_unique<FakeEngine>();
        orvane_ = std::make_unique<Orvane>(options(engine_->port()));
    }
    static void TearDownTestSuite() {
        // Reverse order of the start: the server goes while the engine it calls still exists.
        orvane_.reset();
        engine_.reset();
    }
    // Tests that expect no engine call compare with a count of zero, so requests of the previous
    // test must not be left over.
    void SetUp() override { engine_->clear_requests(); }

    // Polls the access log until the line shows up, since a reply can reach the test before its
    // log line is on disk. The whole file is searched, lines of earlier tests included, so `line`
    // has to be specific, for instance by naming the stream or the reply body.
    static bool logged(const std::string& line) {
        return zeri::test::eventually(
            [&] { return orvane_->read("logs/zeri-access.log").find(line) != std::string::npos; });
    }
    // The engine's base URL carries a port chosen at run time, so a log line that quotes a full
    // URL is put together here and not written as a literal.
    static std::string engine_url(std::string_view path) { return engine_->base_url() + std::string(path); }

    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
};

std::unique_ptr<FakeEngine> StreamRoutes::engine_;
std::unique_ptr<Orvane> StreamRoutes::orvane_;

// Every engine call names its JSON content type, with or without a body.
void expect_plain_call(const zeri::test::RecordedRequest& r, std::string_view method, std::string_view path) {
    // `path` is compared with the whole request target, so a query string that was passed on to
    // the engine would fail here as well.
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, path);
    EXPECT_EQ(r.header("Content-type"), "application/json");
}

// ---- stream list ---------------------------------------------------------------------------

constexpr const char* kEngineList = R"({"code":200,"data":{"list":[
  {"name":"cam1","url":"rtmp://a/cam1","state":"streaming","uptime":5,"playback_urls":["p"],"record":{},
   "remote_ip":"10.0.0.51","remote_port":1935,"remaining_milli":900,"extra":1},
  {"name":"mycam","url":"rtsp://b/x","state":"idle","remote_ip":"10.0.0.6","remote_port":1,"record":true,
   "remaining_milli":12.5},
  {"name":"Cam1","url":"rtsp://c","state":"Streaming","remote_ip":"10.0.0.6","remote_port":-3,"record":"yes"},
  {"name":"cam2","url":"srt://d","state":"STREAMING","record":null,"remaining_milli":0},
  {"name":5,"url":"rtmp://x"},
  {"name":"cam8"},
  {"name":"cam9","url":7},
  "cam10"
]}})";

// State "streaming" lets the remote address and port through, and `record` counts as recording
// because it is an object, even an empty one. The member `extra` is not copied.
const std::string kCam1 =
    R"({"stream_name":"cam1","url":"rtmp://a/cam1","playback_urls":["p"],"state":"streaming","uptime":5,)"
    R"("recording":true,"remote_ip":"10.0.0.51","remote_port":1935,"remaining_milli":900})";
// An idle stream shows no remote address although the engine sent one. `record` is true here, not
// an object, so recording is false, and the fractional remaining_milli of 12.5 is dropped. Absent
// playback_urls and uptime become null.
const std::string kMyCam =
    R"({"stream_name":"mycam","url":"rtsp://b/x","playback_urls":null,"state":"idle","uptime":null,"recording":false})";
// "Streaming" counts as streaming whatever its case, so the address appears, while the text itself
// is relayed unchanged. The negative port is left out, and a `record` of "yes" is no recording.
const std::string kCapCam1 =
    R"({"stream_name":"Cam1","url":"rtsp://c","playback_urls":null,"state":"Streaming","uptime":null,)"
    R"("recording":false,"remote_ip":"10.0.0.6"})";
// A streaming entry for which the engine gave no address simply lacks those members. A
// remaining_milli of 0 is a valid value and stays.
const std::string kCam2 =
    R"({"stream_name":"cam2","url":"srt://d","playback_urls":null,"state":"STREAMING","uptime":null,)"
    R"("recording":false,"remaining_milli":0})";

// Joins entries that are JSON text already. No blanks are added, because the tests compare reply
// bodies as exact text. Without entries the result is {"code":200,"list":[]}.
std::string list_of(std::initializer_list<std::string> entries) {
    std::string out = R"({"code":200,"list":[)";
    bool first = true;
    for (const auto& e : entries) {
        if (!first) out += ',';
        out += e;
        first = false;
    }
    return out + "]}";
}

TEST_F(StreamRoutes, ListBuildsEntriesAndFiltersInEngineOrder) {
    // Set once for all rows: clearing the requests inside the loop leaves the scripted reply in
    // place.
    engine_->on("GET", "/v1/applications/live/streams", FakeReply{.body = kEngineList});
    struct Row {
        const char* query;
        std::string reply;
    };
    const Row rows[] = {
        {"", list_of({kCam1, kMyCam, kCapCam1, kCam2})},
        {"?stream_name=", list_of({kCam1, kMyCam, kCapCam1, kCam2})},
        {"?page=2&stream_name=&remote_ip=&source_url=", list_of({kCam1, kMyCam, kCapCam1, kCam2})},
        {"?stream_name=cam", list_of({kCam1, kMyCam, kCam2})},
        {"?source_url=rtsp", list_of({kMyCam, kCapCam1})},
        {"?stream_name=cam&source_url=rtsp", list_of({kMyCam})},
        // only a streaming entry's address is filtered; one without an address passes
        {"?remote_ip=10.0.0.5", list_of({kCam1, kMyCam, kCam2})},
        {"?stream_name=nothing", list_of({})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        // Makes the count of one below hold for each row by itself.
        engine_->clear_requests();
        auto r = orvane_->rs("GET", std::string("/v1/apps/live/streams") + row.query);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, row.reply);
        auto got = engine_->requests();
        ASSERT_EQ(got.size(), 1u);
        // The target has no query, which shows that the filters are applied by the server and not
        // handed to the engine.
        expect_plain_call(got[0], "GET", "/v1/applications/live/streams");
        EXPECT_EQ(got[0].body, "");
    }
}

TEST_F(StreamRoutes, ListRefusesARepeatedQueryKeyWithoutAskingTheEngine) {
    // The exact refusal text after the prefix is left open. What matters is the 400 and that it is
    // given before the engine is called.
    auto r = orvane_->rs("GET", "/v1/apps/live/streams?stream_name=a&stream_name=b");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Query deserialize error")) << r.body;
    EXPECT_EQ(engine_->request_count(), 0u);
}

TEST_F(StreamRoutes, ListMapsEveryEngineAnswer) {
    struct Row {
        const char* app;
        FakeReply reply;
        long status;
        std::string body;
    };
    // A 404 is read against the server's own configuration: `live` is configured and gets an empty
    // list, `ghost` is not and gets 404. Any other status than 200 is an internal error, even 204.
    // With status 200 an empty body fails with a shorter message, whereas JSON without data, or
    // with a list that is no array, counts as an empty list.
    const Row rows[] = {
        // a live application that the engine has not started yet simply has no streams
        {"live", {.status = 404, .body = "no such app"}, 200, list_of({})},
        {"ghost", {.status = 404, .body = "no such app"}, 404, message(404, "the app is not exist")},
        {"rec_none", {.status = 500, .body = "boom"}, 500, message(500, "get stream list failed,internal error")},
        {"rec_bad", {.status = 204, .body = ""}, 500, message(500, "get stream list failed,internal error")},
        {"rec_empty", {.status = 200, .body = ""}, 500, message(500, "get stream list failed")},
        {"rec_slash", {.status = 200, .body = R"({"code":200})"}, 200, list_of({})},
        {"rec_frac", {.status = 200, .body = R"({"code":200,"data":{"list":{"name":"a"}}})"}, 200, list_of({})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app);
        engine_->on("GET", fmt::format("/v1/applications/{}/streams", row.app), row.reply);
        auto r = orvane_->rs("GET", fmt::format("/v1/apps/{}/streams", row.app));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
    }
    // This line comes from the rows that answer 404 with the body "no such app".
    EXPECT_TRUE(logged("WARN - zeri::rs::stream::list - response from Orvane Engine Server, status code = 404, "
                       "body = no such app"));
}

// ---- stream information and stop -----------------------------------------------------------

TEST_F(StreamRoutes, InfoRelaysTheEngineData) {
    struct Row {
        const char* stream;
        FakeReply reply;
        long status;
        std::string body;
    };
    // A reply without `.status` is a 200. The member `data` is relayed as it is, with b still
    // before a. If it is absent, or the body is no object, the result is null and not an error. An
    // empty body is an error, and so is a 201 even though its data would be usable.
    const Row rows[] = {
        {"s1", {.body = R"({"code":200,"data":{"b":1,"a":[2,{"z":null}]}})"}, 200,
         R"({"code":200,"data":{"b":1,"a":[2,{"z":null}]}})"},
        {"s2", {.body = R"({"code":200})"}, 200, R"({"code":200,"data":null})"},
        {"s3", {.body = "[1]"}, 200, R"({"code":200,"data":null})"},
        {"s4", {.body = ""}, 500, message(500, "get stream info failed")},
        {"s5", {.status = 404, .body = "{}"}, 404, message(404, "the app or stream is not exist")},
        {"s6", {.status = 503, .body = "{}"}, 500, message(500, "get stream info failed,internal error")},
        {"s7", {.status = 201, .body = R"({"code":200,"data":1})"}, 500,
         message(500, "get stream info failed,internal error")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stream);
        engine_->clear_requests();
        // The same path registers the reply and is compared with the recorded target, so a call to
        // another path cannot pass unnoticed.
        const auto path = fmt::format("/v1/applications/live/streams/{}", row.stream);
        engine_->on("GET", path, row.reply);
        auto r = orvane_->rs("GET", fmt::format("/v1/apps/live/streams/{}", row.stream));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        auto got = engine_->requests();
        ASSERT_EQ(got.size(), 1u);
        expect_plain_call(got[0], "GET", path);
    }
}

TEST_F(StreamRoutes, StopIsADeleteOnTheEngineAndOnly200Succeeds) {
    struct Row {
        const char* stream;
        FakeReply reply;
        long status;
        std::string body;
    };
    // Only the status decides. The engine's body is not interpreted, so "" and "not json" both
    // succeed with 200, while 201 and 204 fail although they are success codes in HTTP.
    const Row rows[] = {
        {"t1", {.body = ""}, 200, message(200, "stop stream success!")},
        {"t2", {.body = "not json"}, 200, message(200, "stop stream success!")},
        {"t3", {.status = 404, .body = "{}"}, 404, message(404, "the stream referred is not exist!")},
        {"t4", {.status = 500, .body = "{}"}, 500, message(500, "stop stream fail,internal error!")},
        {"t5", {.status = 204, .body = ""}, 500, message(500, "stop stream fail,internal error!")},
        {"t6", {.status = 201, .body = "{}"}, 500, message(500, "stop stream fail,internal error!")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stream);
        engine_->clear_requests();
        const auto path = fmt::format("/v1/applications/live/streams/{}", row.stream);
        engine_->on("DELETE", path, row.reply);
        // The client's body must not travel on: the engine has to see an empty one, as checked
        // below.
        auto r = orvane_->rs("PUT", fmt::format("/v1/apps/live/streams/{}/stop", row.stream), "{\"ignored\":1}");
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        auto got = engine_->requests();
        ASSERT_EQ(got.size(), 1u);
        expect_plain_call(got[0], "DELETE", path);
        EXPECT_EQ(got[0].body, "");
    }
    EXPECT_TRUE(logged("INFO - zeri::rs::stream::stop - send request to Orvane Engine Server : delete " +
                       engine_url("/v1/applications/live/streams/t1")));
    // Matches the row t4, the one with status 500 and the body {}.
    EXPECT_TRUE(logged("WARN - zeri::rs::stream::stop - response from Orvane Engine Server, status code = 500, body = {}"));
}

// ---- recording -----------------------------------------------------------------------------

TEST_F(StreamRoutes, RecordStartPostsTheApplicationsRecordOrder) {
    struct Row {
        const char* app;
        std::string order;
    };
    // The path is the configured one plus "/" plus the application name, joined without tidying:
    // "/data/rec/" gives a double slash and "" gives "/rec_empty". If the path is absent or no
    // string, "/usr/local/nvr" takes its place. The duration is kept if it is a whole number of at
    // least 0. Absent, "6000", -1 and 6000.5 all become 10000, but 0 stays 0.
    const Row rows[] = {
        // the application's own switch does not matter: the order always enables
        {"live", R"({"enable":true,"path":"/data/rec/live","max_segment_duration":6000})"},
        {"rec_slash", R"({"enable":true,"path":"/data/rec//rec_slash","max_segment_duration":0})"},
        {"rec_empty", R"({"enable":true,"path":"/rec_empty","max_segment_duration":10000})"},
        {"rec_none", R"({"enable":true,"path":"/usr/local/nvr/rec_none","max_segment_duration":10000})"},
        {"rec_bad", R"({"enable":true,"path":"/usr/local/nvr/rec_bad","max_segment_duration":10000})"},
        {"rec_frac", R"({"enable":true,"path":"/usr/local/nvr/rec_frac","max_segment_duration":10000})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app);
        engine_->clear_requests();
        const auto path = fmt::format("/v1/applications/{}/streams/s1/record", row.app);
        engine_->on("POST", path, FakeReply{});
        auto r = orvane_->rs("PUT", fmt::format("/v1/apps/{}/streams/s1/record/start", row.app));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, message(200, "start record success!"));
        auto got = engine_->requests();
        ASSERT_EQ(got.size(), 1u);
        expect_plain_call(got[0], "POST", path);
        // Compared as text, so the member order is part of the expectation too.
        EXPECT_EQ(got[0].body, row.order);
    }
    EXPECT_TRUE(logged("INFO - zeri::rs::stream::record - send request to Orvane Engine Server : post " +
                       engine_url("/v1/applications/live/streams/s1/record")));
}

TEST_F(StreamRoutes, RecordStartAndStopMapTheEngineStatus) {
    struct Row {
        const char* stream;
        FakeReply reply;
        long status;
        const char* start;
        const char* stop;
    };
    // Each reply is given to both the start and the stop, which must map it to the same status and
    // differ only in wording. The empty initialiser of r1 is the default reply, a 200.
    const Row rows[] = {
        {"r1", {}, 200, "start record success!", "stop record success!"},
        {"r2", {.status = 404, .body = "unknown"}, 404, "the stream referred is not exist!",
         "the stream referred is not exist!"},
        {"r3", {.status = 201}, 500, "start record fail,internal error!", "stop record fail,internal error!"},
        {"r4", {.status = 204, .body = ""}, 500, "start record fail,internal error!", "stop record fail,internal error!"},
        {"r5", {.status = 500}, 500, "start record fail,internal error!", "stop record fail,internal error!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stream);
        engine_->clear_requests();
        const auto path = fmt::format("/v1/applications/live/streams/{}/record", row.stream);
        // Start and stop use one engine path and differ only in the method, so both replies have
        // to be registered.
        engine_->on("POST", path, row.reply);
        engine_->on("DELETE", path, row.reply);
        auto start = orvane_->rs("PUT", fmt::format("/v1/apps/live/streams/{}/record/start", row.stream));
        EXPECT_EQ(start.status, row.status);
        // The body repeats the status the client gets, not the engine's: for r3 the engine says
        // 201, and both the status line and the message say 500.
        EXPECT_EQ(start.body, message(row.status, row.start));
        auto stop = orvane_->rs("PUT", fmt::format("/v1/apps/live/streams/{}/record/stop", row.stream), "{}");
        EXPECT_EQ(stop.status, row.status);
        EXPECT_EQ(stop.body, message(row.status, row.stop));
        auto got = engine_->requests();
        // Both calls of the row are counted together, in the order they were made: the POST first,
        // then the DELETE.
        ASSERT_EQ(got.size(), 2u);
        expect_plain_call(got[0], "POST", path);
        expect_plain_call(got[1], "DELETE", path);
        EXPECT_EQ(got[1].body, "");
    }
    EXPECT_TRUE(logged("INFO - zeri::rs::stream::record - send request to Orvane Engine Server : delete " +
                       engine_url("/v1/applications/live/streams/r1/record")));
}

TEST_F(StreamRoutes, RecordStartOfAMissingApplicationNeverReachesTheEngine) {
    // The record order is built from the application's document, so without one there is nothing
    // to send. The client gets the general internal error, and only the log tells the cause.
    auto r = orvane_->rs("PUT", "/v1/apps/ghost/streams/s1/record/start");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "start record fail,internal error!"));
    EXPECT_EQ(engine_->request_count(), 0u);
    EXPECT_TRUE(logged("WARN - zeri::rs::stream::record - get app info fail : the app is not exist"));
}

// ---- names ---------------------------------------------------------------------------------

TEST_F(StreamRoutes, NamesAreEncodedTowardsTheEngineOrRefused) {
    struct Row {
        const char* method;
        std::string path;          // on the REST server
        std::string engine_path;   // "" when the engine must not be asked
        long status;
        std::string body;
    };
    // Once decoded, "#" and "?" would end the path of a URL, so the name has to be encoded again
    // before it goes to the engine.
    const std::string odd = "a%20b%23c%26d%3Fe";  // "a b#c&d?e"
    // The refused names decode to something with a slash, a backslash or a NUL, or to "..". They
    // get the 404 wording of their own route, and for stop and record that wording speaks of the
    // stream even where the application name is at fault.
    const Row rows[] = {
        {"PUT", "/v1/apps/live/streams/" + odd + "/stop", "/v1/applications/live/streams/" + odd, 200,
         message(200, "stop stream success!")},
        {"GET", "/v1/apps/live/streams/" + odd, "/v1/applications/live/streams/" + odd, 200,
         R"({"code":200,"data":null})"},
        {"PUT", "/v1/apps/live/streams/" + odd + "/record/stop", "/v1/applications/live/streams/" + odd + "/record",
         200, message(200, "stop record success!")},
        {"GET", "/v1/apps/my%20app/streams", "/v1/applications/my%20app/streams", 200, list_of({})},
        {"PUT", "/v1/apps/live/streams/a%2Fb/stop", "", 404, message(404, "the stream referred is not exist!")},
        {"PUT", "/v1/apps/live/streams/%2E%2E/stop", "", 404, message(404, "the stream referred is not exist!")},
        {"GET", "/v1/apps/live/streams/a%2F..", "", 404, message(404, "the app or stream is not exist")},
        {"GET", "/v1/apps/..%2Flive/streams", "", 404, message(404, "the app is not exist")},
        {"PUT", "/v1/apps/live/streams/a%00b/record/start", "", 404, message(404, "the stream referred is not exist!")},
        {"PUT", "/v1/apps/a%5Cb/streams/s/record/stop", "", 404, message(404, "the stream referred is not exist!")},
    };
    // Answers every path without a scripted reply. This one body suits all the accepted rows: the
    // list sees no entries, the information sees null, and the stops look only at the status.
    engine_->set_default(FakeReply{.body = R"({"code":200})"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        engine_->clear_requests();
        auto r = orvane_->rs(row.method, row.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        auto got = engine_->requests();
        if (row.engine_path.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].target, row.engine_path);
        }
    }
    // The engine is shared, so the ordinary default is put back for the tests that follow.
    engine_->set_default(FakeReply{});
}

TEST_F(StreamRoutes, ASilentEngineIsNoAnswerAfterTheDeadline) {
    // The delay only has to outlast the server's own deadline. If that deadline were raised above
    // 7.6 seconds, the reply would arrive in time and this test would see a success.
    engine_->on("DELETE", "/v1/applications/live/streams/slow", FakeReply{.body = "", .delay = std::chrono::milliseconds(7600)});
    auto r = orvane_->rs("PUT", "/v1/apps/live/streams/slow/stop");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "network exception"));
    // The text ends at the colon because the description of the exception after it is not fixed.
    EXPECT_TRUE(logged("ERROR - zeri::rs::stream::stop - http request to Orvane Engine Server meet exception : "));
}

// Nothing listens where the engine should be.
TEST(StreamRoutesEngineDown, EveryRouteAnswersNetworkException) {
    // Uses an instance of its own, since the suite's server is tied to a running engine.
    Orvane o(options(std::nullopt));
    const std::pair<const char*, const char*> calls[] = {
        {"GET", "/v1/apps/live/streams"},
        {"GET", "/v1/apps/live/streams/s1"},
        {"PUT", "/v1/apps/live/streams/s1/stop"},
        {"PUT", "/v1/apps/live/streams/s1/record/start"},
        {"PUT", "/v1/apps/live/streams/s1/record/stop"},
    };
    for (const auto& [method, path] : calls) {
        SCOPED_TRACE(path);
        auto r = o.rs(method, path);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, message(500, "network exception"));
    }
    // Both record routes log under stream::record, so either of the last two calls can provide
    // this line.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-error.log")
                   .find("ERROR - zeri::rs::stream::record - http request to Orvane Engine Server meet exception : ") !=
               std::string::npos;
    }));
}

}  // namespace rs_stream_test
