// The console's stream, source and forward routes through the real binary with a logged-in
// session: forwarded to the real REST and configuration servers, the engine's part played by the
// fake engine. Lists joined, filtered, sorted and paged; batches reach the engine name by name.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <memory>
#include <string>

#include "support/console_session.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

namespace ws_console_stream_test {

namespace json = boost::json;
using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// The three applications of this suite, live, batch and fwd, share this configuration.
constexpr const char* kPull = R"({"app_type":"live","source_type":"RTMP_PULL"})";

// One fake engine and one real server serve the whole suite, so files changed by one test are
// still changed in the next. The tests keep apart by application: batches work in batch, forwards
// in fwd, and the test that adds a source to live deletes it again. A new test that leaves
// something in live would break the counts of three below.
class ConsoleStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine comes first, since its port is needed for the server's options.
        engine_ = std::make_unique<FakeEngine>();
        OrvaneOptions opts;
        opts.templates = false;
        opts.engine_port = engine_->port();
        opts.edit = [](json::object& server, json::object&) {
            zeri::test::set_console_session_key(server);
            server["config_server"].as_object()["white_ip_list"] = "127.0.0.1";
        };
        // The extra key keep shows whether properties unknown to the console survive a join.
        // webcam differs from the other two in its scheme, and its name contains cam without
        // starting with it; the filter cases rely on both.
        opts.files = {
            {"conf/live/application.json", kPull},
            {"conf/live/source/cam1.stream", R"({"url":"rtsp://h/1","keep":1})"},
            {"conf/live/source/cam2.stream", R"({"url":"rtsp://h/2"})"},
            {"conf/live/source/webcam.stream", R"({"url":"rtmp://h/3"})"},
            {"conf/batch/application.json", kPull},
            {"conf/batch/source/b1.stream", R"({"url":"rtsp://b/1"})"},
            {"conf/batch/source/b2.stream", R"({"url":"rtsp://b/2"})"},
            {"conf/fwd/application.json", kPull},
        };
        orvane_ = std::make_unique<Orvane>(opts);
    }
    static void TearDownTestSuite() {
        // The server goes first, so that it does not lose the engine while it is still running.
        orvane_.reset();
        engine_.reset();
    }
    // The engine is shared, so the requests recorded for the previous test are dropped; checks on
    // what reached the engine then see the current test alone.
    void SetUp() override { engine_->clear_requests(); }

    static Orvane& o() { return *orvane_; }
    static FakeEngine& engine() { return *engine_; }
    // Sends one request to the console and returns its reply. With logged_in false the session
    // cookie is left out, which is how the refusal of a stranger is tested. A body, when there is
    // one, is declared as JSON even if a case sends broken text on purpose.
    static CurlResponse web(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
                            bool logged_in = true) {
        CurlRequest req;
        req.method = std::move(method);
        req.url = o().web_url(path);
        if (logged_in) req.headers.push_back("Cookie: id=" + zeri::test::console_session_cookie());
        if (body) {
            req.headers.push_back("Content-Type: application/json");
            req.body = std::move(body);
        }
        return zeri::test::curl_perform(req);
    }
    // Throws if the body is not JSON, so the tests that use it on a list tend to assert the status
    // first and print the body.
    static json::value json_of(const CurlResponse& r) { return json::parse(r.body); }
    // Joins one text property of the rows with spaces, in the order of the list, so that a single
    // comparison covers both content and order. A row where the key is missing or not a string
    // gives "-" and so keeps its place: cam1, a row without the key and cam3 become "cam1 - cam3".
    // An empty list gives an empty text.
    static std::string names(const CurlResponse& r, std::string_view key) {
        std::string out;
        const auto body = json_of(r);
        for (const auto& row : body.at("list").as_array()) {
            if (!out.empty()) out += ' ';
            const auto* v = row.as_object().if_contains(key);
            out += v && v->is_string() ? std::string(v->as_string()) : "-";
        }
        return out;
    }

    static inline std::unique_ptr<FakeEngine> engine_;
    static inline std::unique_ptr<Orvane> orvane_;
};

// cam1 also exists as a stored source, while pushed has no source file. The first tests the join;
// the second tells lists built from sources from lists built from running streams.
constexpr const char* kEngineStreams = R"({"code":200,"data":{"list":[
  {"name":"cam1","url":"rtsp://h/1","state":"streaming","uptime":5,"playback_urls":["p1"],"record":{},
   "remote_ip":"10.0.0.5","remote_port":1935},
  {"name":"pushed","url":"rtmp://x/y","state":"idle","playback_urls":["p2"]}]}})";

TEST_F(ConsoleStreams, StreamListJoinsSourcesWithRunningStreams) {
    engine().on("GET", "/v1/applications/live/streams", FakeReply{.body = kEngineStreams});
    // Without the cookie the same path must answer 401, not a list.
    EXPECT_EQ(web("GET", "/v1/apps/live/streams", std::nullopt, false).status, 401);

    auto all = web("GET", "/v1/apps/live/streams");
    ASSERT_EQ(all.status, 200) << all.body;
    const auto body = json_of(all);
    // The three stored sources count; pushed runs in the engine but has no source and stays out of
    // the plain list.
    EXPECT_EQ(body.at("totalCount"), 3);
    // stored sources in the configuration server's order, the running one merged
    for (const auto& row : body.at("list").as_array()) {
        // A source the engine does not report gets the state NOTSTART and no playback_urls key at
        // all, rather than an empty one.
        if (row.at("source_name") != "cam1") {
            EXPECT_EQ(row.at("state"), "NOTSTART") << row;
            EXPECT_FALSE(row.as_object().contains("playback_urls")) << row;
            continue;
        }
        EXPECT_EQ(row.at("state"), "streaming");
        EXPECT_EQ(row.at("playback_urls"), json::parse(R"(["p1"])"));
        EXPECT_EQ(row.at("uptime"), 5);
        EXPECT_EQ(row.at("remote_ip"), "10.0.0.5");
        // keep comes from the source file and uptime from the engine, so finding both in one row
        // proves the merge.
        EXPECT_EQ(row.at("keep"), 1);
    }

    struct Case {
        const char* query;
        const char* listed;  // source (or stream) names, in order
        int total;
    };
    const Case cases[] = {
        {"?state=offline&sort_by=SOURCE_NAME&sort_direction=UP", "cam2 webcam", 2},
        {"?state=online", "cam1 pushed", 2},
        {"?sort_by=source_name&sort_direction=down", "webcam cam2 cam1", 3},
        {"?sort_by=state&sort_direction=up&count_per_page=2&page=2", "cam1", 3},
        {"?stream_name=cam&sort_by=url&sort_direction=down", "cam2 cam1 webcam", 3},
        {"?source_url=rtmp", "webcam", 1},
        {"?source_type=rtmp_push&sort_by=stream_name&sort_direction=down", "pushed cam1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = web("GET", std::string("/v1/apps/live/streams") + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        // For pushed streams the rows are compared by stream_name, the key this query also sorts
        // by.
        const bool streams_only = std::string_view(c.query).find("rtmp_push") != std::string_view::npos;
        EXPECT_EQ(names(r, streams_only ? "stream_name" : "source_name"), c.listed) << r.body;
        EXPECT_EQ(json_of(r).at("totalCount"), c.total);
    }
    // the engine was asked with the filters the REST server got from the console
    EXPECT_FALSE(engine().requests_to("GET", "/v1/applications/live/streams").empty());

    // an application the configuration server does not know: an empty page
    EXPECT_EQ(web("GET", "/v1/apps/ghost/streams").body,
              R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");
    // %2E%2E decodes to two dots, which would change the path of a forwarded request. It is
    // refused as invalid instead of being treated as an unknown application with an empty page.
    EXPECT_EQ(web("GET", "/v1/apps/%2E%2E/streams").body, message(400, "invalid request!"));
}

TEST_F(ConsoleStreams, CredentialsInsideQueryValuesAreMaskedInTheLog) {
    engine().on("GET", "/v1/applications/live/streams", FakeReply{.body = kEngineStreams});
    const std::string query = "?source_url=rtsp%3A%2F%2Fuser%3As3cretPW%40host%2Fx%3Ftoken%3Dtk9999";
    ASSERT_EQ(web("GET", "/v1/apps/live/streams" + query).status, 200);
    // In the expected line the user and password together become six stars and so does the token,
    // while the rest keeps its percent encoding. Waiting for this line comes first: looking for
    // missing secrets in a log not yet written would prove nothing.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o().read("logs/zeri-access.log")
                   .find(fmt::format(" - send request to Orvane Rest Server : get http://127.0.0.1:{}/v1/apps/live/streams"
                                     "?source_url=rtsp%3A%2F%2F******%40host%2Fx%3Ftoken%3D******",
                                     o().rest_port())) != std::string::npos;
    }));
    for (const char* file : {"logs/zeri-access.log", "logs/zeri-error.log"}) {
        const std::string log = o().read(file);
        EXPECT_EQ(log.find("s3cretPW"), std::string::npos) << file;
        EXPECT_EQ(log.find("tk9999"), std::string::npos) << file;
    }
}

TEST_F(ConsoleStreams, SourceRoutesAnswerWithTheConsolesTexts) {
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        long status;
        std::string reply;
    };
    // The order matters: added is created, refused as a duplicate, edited and finally deleted. A
    // source_name of the wrong type counts as missing, while an empty source_url is invalid. A
    // body that is valid JSON but no object is reported by the property it lacks. The source_name
    // in the edit does not rename the source, since deleting it as added still succeeds at the
    // end.
    const Case cases[] = {
        {"POST", "/v1/apps/live/source", R"({"source_name":"added","source_url":"rtsp://n/1","x":[1]})", 200,
         message(200, "add source success")},
        {"POST", "/v1/apps/live/source", R"({"source_name":"added","source_url":"rtsp://n/1"})", 409,
         message(409, "duplicated source name!")},
        {"POST", "/v1/apps/ghost/source", R"({"source_name":"s","source_url":"u"})", 404,
         message(404, "the app is not exist")},
        {"POST", "/v1/apps/live/source", R"({"source_name":5,"source_url":"u"})", 400,
         message(400, "the property source_name is missing")},
        {"POST", "/v1/apps/live/source", R"({"source_name":"s","source_url":""})", 400,
         message(400, "the property source_url is invalid")},
        {"POST", "/v1/apps/live/source", "{", 400, message(400, "the request body is invalid!")},
        {"PUT", "/v1/apps/live/sources/added", R"("text")", 400, message(400, "the property source_url is missing")},
        {"PUT", "/v1/apps/live/sources/added", R"({"source_url":"rtsp://n/2","source_name":"other"})", 200,
         message(200, "edit source success")},
        {"POST", "/v1/apps/live/sources/added/properties", "not json", 400, message(400, "invalid request!")},
        {"GET", "/v1/apps/live/sources/nothing/properties", std::nullopt, 404,
         message(404, "the source referred is not exist")},
        {"DELETE", "/v1/apps/live/sources/nothing", std::nullopt, 404, message(404, "the source is not exist")},
        {"DELETE", "/v1/apps/live/sources/added", std::nullopt, 200, message(200, "delete source success")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto r = web(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }

    auto props = web("GET", "/v1/apps/live/sources/cam1/properties");
    ASSERT_EQ(props.status, 200) << props.body;
    // The name is not part of the stored file's content, so the reply takes it from elsewhere and
    // puts it beside the stored properties.
    EXPECT_EQ(json_of(props).at("data").at("source_name"), "cam1");
    EXPECT_EQ(json_of(props).at("data").at("keep"), 1);

    auto list = web("GET", "/v1/apps/live/sources?page=2&sort_by=url&sort_direction=down");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(json_of(list).at("code"), 200);
    // The count of three also depends on added having been deleted by the last case above.
    EXPECT_EQ(json_of(list).at("list").as_array().size(), 3u);  // neither paged nor sorted
}

TEST_F(ConsoleStreams, BatchesReachTheEngineNameByNameEncoded) {
    struct Case {
        const char* path;
        const char* body;
        const char* reply;
        const char* engine_method;
        std::vector<std::string> engine_paths;
    };
    // The name "s 1" is given twice and must reach the engine twice, so duplicates are not merged.
    // Space, # and ? have to travel as %20, %23 and %3F; a bare # or ? would end the path early.
    // In the last case b1 is started and missing has no source file, so a single request arrives.
    const Case cases[] = {
        // "a/b" goes out as one segment; the REST server refuses such a stream name itself
        {"/v1/apps/batch/streams/stop/batch", R"(["s 1","a/b","s 1"])", "send stop stream request success!", "DELETE",
         {"/v1/applications/batch/streams/s%201", "/v1/applications/batch/streams/s%201"}},
        {"/v1/apps/batch/streams/record/start/batch", R"(["r#1"])", "start record success!", "POST",
         {"/v1/applications/batch/streams/r%231/record"}},
        {"/v1/apps/batch/streams/record/stop/batch", R"(["r?2"])", "stop record success!", "DELETE",
         {"/v1/applications/batch/streams/r%3F2/record"}},
        {"/v1/apps/batch/sources/start/batch", R"(["b1","missing"])", "send start source request success!", "POST",
         {"/v1/applications/batch/streams"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The comparison below covers the full list of paths for a method, so requests of the case
        // before must not be in it.
        engine().clear_requests();
        auto r = web("PUT", c.path, c.body);
        EXPECT_EQ(r.status, 200);
        // A batch answers 200 even when a name in it fails, as a/b and missing do here.
        EXPECT_EQ(r.body, message(200, c.reply));
        std::vector<std::string> got;
        for (const auto& req : engine().requests())
            if (req.method == c.engine_method) got.push_back(req.path);
        // Checked without waiting: the batch has to be through before the console replies. The
        // comparison includes the order of the names.
        EXPECT_EQ(got, c.engine_paths);
    }

    // The engine never sees a/b, so the log has to show that it was sent on as one segment, a%2Fb.
    // The line break in the search text makes sure that nothing follows the path.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o().read("logs/zeri-access.log")
                   .find(fmt::format(" - INFO - zeri::ws::stream::batch_stop - send request to Orvane Rest Server : put "
                                     "http://127.0.0.1:{}/v1/apps/batch/streams/a%2Fb/stop\n",
                                     o().rest_port())) != std::string::npos;
    }));
    // One entry that is not a string spoils the whole batch, even with a good name in front of it.
    EXPECT_EQ(web("PUT", "/v1/apps/batch/streams/stop/batch", R"(["x",2])").body,
              message(400, "the request body is invalid!"));
    EXPECT_EQ(web("PUT", "/v1/apps/batch/streams/stop/batch", R"(["x",".."])").body, message(400, "invalid request!"));
    // In both refused batches x comes first. That no request for it arrived shows that all names
    // are checked before the first one is sent.
    EXPECT_EQ(engine().requests_to("DELETE", "/v1/applications/batch/streams/x").size(), 0u);

    // the delete batch reaches the configuration server: the files go, an unknown name is only logged
    ASSERT_TRUE(o().exists("conf/batch/source/b2.stream"));
    // The reply says success although nope does not exist. Its 404 appears as a warning in the
    // log, which is checked below.
    auto del = web("DELETE", "/v1/apps/batch/sources", R"(["b2","nope"])");
    EXPECT_EQ(del.body, message(200, "send delete source request success"));
    EXPECT_FALSE(o().exists("conf/batch/source/b2.stream"));
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o().read("logs/zeri-access.log")
                   .find(" - WARN - zeri::ws::source::batch_delete - response from Orvane Rest Server, status code = 404") !=
               std::string::npos;
    }));
    // An empty array is a valid batch with nothing to do, not a bad request.
    EXPECT_EQ(web("DELETE", "/v1/apps/batch/sources", "[]").body, message(200, "send delete source request success"));
}

TEST_F(ConsoleStreams, StreamActionsMapTheEnginesAnswers) {
    // Two names get scripted failures. cam1 has no scripted reply for these calls and stands for
    // the normal case.
    engine().on("DELETE", "/v1/applications/live/streams/gone", FakeReply{.status = 404, .body = "no"});
    engine().on("POST", "/v1/applications/live/streams/busy/record", FakeReply{.status = 409, .body = "busy"});
    struct Case {
        const char* path;
        long status;
        const char* reply;
    };
    // A 404 of the engine stays a 404, but its 409 for busy turns into a 500 with a general text.
    // The engine's own bodies, "no" and "busy", must not show up in the replies.
    const Case cases[] = {
        {"/v1/apps/live/streams/cam1/stop", 200, "stop stream success!"},
        {"/v1/apps/live/streams/gone/stop", 404, "the stream referred is not exist!"},
        {"/v1/apps/live/streams/busy/record/start", 500, "start record fail,internal error!"},
        {"/v1/apps/live/streams/cam1/record/stop", 200, "stop record success!"},
    };
    for (const auto& c : cases) {
        // These routes take what they need from the path, so a body they have no use for must do
        // no harm.
        auto r = web("PUT", c.path, R"({"ignored":true})");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, message(c.status, c.reply)) << c.path;
    }
}

TEST_F(ConsoleStreams, ForwardsAreRebuiltStoredAndListedWithTheirInstances) {
    // The body mixes fields the forward needs with some it does not, and writes the protocol in
    // lower case, which must be accepted.
    auto add = web("POST", "/v1/apps/fwd/forward",
                   R"({"port":1,"forward_name":"f1","stream_name":"cam","protocol":"rtmp","url":"rtmp://out/a",
                       "ssl":"no","host":"h","extra":1})");
    ASSERT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(add.body, message(200, "add forward success"));
    // The checks below read this file, so it is waited for and the test stops if it does not
    // appear.
    ASSERT_TRUE(zeri::test::eventually([&] { return o().exists("conf/fwd/forward/f1.target"); }));
    const auto stored = json::parse(o().read("conf/fwd/forward/f1.target")).as_object();
    EXPECT_EQ(stored.at("url"), "rtmp://out/a");
    // The file is built from chosen fields and is not a copy of the request: the unknown extra is
    // dropped, and so are host and ssl for this RTMP forward.
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_FALSE(stored.contains("host"));
    EXPECT_FALSE(stored.contains("ssl"));

    // The name alone makes it a duplicate; the address is a different one.
    EXPECT_EQ(web("POST", "/v1/apps/fwd/forward",
                  R"({"forward_name":"f1","stream_name":"cam","protocol":"RTMP","url":"rtmp://out/b"})")
                  .body,
              message(409, "duplicated forward name!"));
    // f2 is refused here for its protocol and in the next request for its empty stream name, one
    // with 400 and the other with 500. The list further down shows that neither attempt stored it.
    EXPECT_EQ(web("POST", "/v1/apps/fwd/forward", R"({"forward_name":"f2","stream_name":"cam","protocol":"SRT"})").body,
              message(400, "the property protocol is invalid"));
    EXPECT_EQ(web("POST", "/v1/apps/fwd/forward", R"({"forward_name":"f2","stream_name":"","protocol":"RTMP","url":"u"})")
                  .body,
              message(500, "add forward failed,internal error"));
    // f0 is added after f1, so a list sorted by name cannot pass by being in the order of
    // creation.
    ASSERT_EQ(web("POST", "/v1/apps/fwd/forward",
                  R"({"forward_name":"f0","stream_name":"cam","protocol":"RTMP","url":"rtmp://out/0"})")
                  .status,
              200);
    // The name in the path decides which forward is edited. The other name in the body is not used
    // to rename it: f0.target is still the file that changes.
    EXPECT_EQ(web("PUT", "/v1/apps/fwd/forwards/f0",
                  R"({"forward_name":"other","stream_name":"cam","protocol":"RTMP","url":"rtmp://out/z"})")
                  .body,
              message(200, "edit forward success"));
    // The existence check comes first so that the file is read only when it is there; polling
    // covers the time until the new address is written.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o().exists("conf/fwd/forward/f0.target") &&
               o().read("conf/fwd/forward/f0.target").find("rtmp://out/z") != std::string::npos;
    }));

    // The engine reports f1 alone, so f0 has to be listed as NOTSTART and without instances of its
    // own.
    engine().on("GET", "/v1/applications/fwd/forwards",
                FakeReply{.body = R"({"code":200,"data":{"list":[)"
                                  R"({"name":"f1","stream":"cam","state":"running","instances":2}]}})"});
    auto list = web("GET", "/v1/apps/fwd/forwards?protocol=rtmp&sort_by=FORWARD_NAME&sort_direction=up");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(names(list, "forward_name"), "f0 f1");
    EXPECT_EQ(names(list, "state"), "NOTSTART running");
    // Sorted upwards by name, f1 is at index 1, and the number comes from the engine's reply.
    EXPECT_EQ(json_of(list).at("list").at(1).at("instances"), 2);
    auto by_url = web("GET", "/v1/apps/fwd/forwards?protocol=RTMP&sort_by=url&sort_direction=down");
    EXPECT_EQ(names(by_url, "forward_name"), "f0 f1");  // rtmp://out/z above rtmp://out/a
    // Without a protocol the list fails, although the application exists. With one, even an
    // unknown application gets an empty page, as the next check shows.
    EXPECT_EQ(web("GET", "/v1/apps/fwd/forwards").body, message(500, "get forward list fail"));
    EXPECT_EQ(web("GET", "/v1/apps/ghost/forwards?protocol=UDP").body,
              R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");

    EXPECT_EQ(web("DELETE", "/v1/apps/fwd/forwards/nothing").body, message(404, "the forward is not exist"));
    // f1 stays behind in fwd, which is harmless as long as no other test uses that application.
    EXPECT_EQ(web("DELETE", "/v1/apps/fwd/forwards/f0").body, message(200, "delete forward success"));
}

TEST_F(ConsoleStreams, RecordingSearchChecksItsQueryFirst) {
    // start_time is given and date is not, so the text must name the missing one.
    EXPECT_EQ(web("GET", "/v1/apps/live/streams/cam1/recording?start_time=1").body,
              message(400, "the query parameter date is missing"));
    // A parameter given twice is refused; neither of the two values is picked.
    EXPECT_EQ(web("GET", "/v1/apps/live/streams/cam1/recording?date=1&date=2&start_time=1").status, 400);
    // The query is complete this time, so the search gets as far as the application and fails
    // there with a 404.
    auto ghost = web("GET", "/v1/apps/ghost/streams/cam1/recording?date=20240101&start_time=00:00:00&end_time=01:00:00"
                            "&file_format=ts");
    EXPECT_EQ(ghost.body, message(404, "the stream referred is not exist!"));
    // the same search on "another" server: this one, named by its address
    auto remote = web("GET", fmt::format("/v1/apps/ghost/streams/cam1/recording?date=20240101&start_time=00:00:00"
                                         "&end_time=01:00:00&file_format=ts&remote_ip=127.0.0.1&port={}",
                                         o().rest_port()));
    EXPECT_EQ(remote.body, message(404, "the stream referred is not exist!"));
    // The application exists but has no recordings, which is a success with an empty list and not
    // the 404 of an unknown application.
    auto live = web("GET", "/v1/apps/live/streams/cam1/recording?date=20240101&start_time=00:00:00&end_time=01:00:00"
                           "&file_format=ts");
    EXPECT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(json_of(live).at("list"), json::array());
}

}  // namespace ws_console_stream_test
