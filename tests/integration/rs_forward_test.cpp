// The REST server's forward routes against the real configuration server and a fake engine.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_forward_test {

using zeri::test::eventually;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;
using zeri::test::RecordedRequest;

using zeri::test::message;

// The forward.connection object set here comes back as "connection" in the group posted for an app
// that uses this document, so {"retry":3} in an expected engine body shows that the app's own
// settings were read.
constexpr const char* kLiveApp = R"({"app_type":"live","source_type":"RTMP_PULL","forward":{"connection":{"retry":3}}})";
// Without a forward section the posted group carries "connection":null, as the special names case
// of the add test expects.
constexpr const char* kPlainApp = R"({"app_type":"live","source_type":"RTMP_PULL"})";

// The first member of a pair is the file name below conf/listapp/forward, and it comes back as
// forward_name in the list replies; the records hold no such key. The mix of upper and lower case,
// of url and host, and the record without stream_name give the list filters something to tell
// apart.
const std::vector<std::pair<std::string, std::string>> kListForwards{
    {"a", R"({"app_name":"listapp","stream_name":"cam1","protocol":"RTMP","url":"rtmp://10.0.0.5/a"})"},
    {"b", R"({"app_name":"listapp","stream_name":"mycam","protocol":"UDP","host":"10.0.0.6","port":1})"},
    {"c", R"({"app_name":"listapp","stream_name":"Cam1","protocol":"SRTCALLER","host":"h","port":2})"},
    {"d", R"({"app_name":"listapp","stream_name":"x","protocol":"SRTLISTENER","host":"h","port":3})"},
    {"e", R"({"app_name":"listapp","protocol":"UDP","host":"h","port":4})"},
};

// The engine's port is read here, so the FakeEngine has to exist before the options are built.
OrvaneOptions with_engine(const FakeEngine* engine, std::vector<std::pair<std::string, std::string>> files) {
    OrvaneOptions opts;
    // With a null engine the port stays at the default of OrvaneOptions; the peers test relies on
    // that to get an engine that does not answer.
    if (engine) opts.engine_port = engine->port();
    opts.files = std::move(files);
    return opts;
}

// One server and one fake engine serve the whole suite. Stored forwards and the access log carry
// over from test to test, which is why the tests work with forward names of their own, such as
// f_twice, f_edit or f_st200.
class RsForward : public ::testing::Test {
protected:
    // The engine comes up first because its port goes into the server's options.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<FakeEngine>();
        // Two of these records are broken on purpose: f_empty_stream has an empty stream_name,
        // which the add route refuses, and f_bad_host has a number as host. Writing them straight
        // to disk lets the start test reach the check of a stored forward.
        std::vector<std::pair<std::string, std::string>> files{
            {"conf/live/application.json", kLiveApp},
            {"conf/plain/application.json", kPlainApp},
            {"conf/my app#1/application.json", kPlainApp},
            {"conf/listapp/application.json", kPlainApp},
            {"conf/live/forward/f_empty_stream.target",
             R"({"app_name":"live","stream_name":"","protocol":"UDP","host":"h","port":1})"},
            {"conf/live/forward/f_bad_host.target", R"({"app_name":"live","stream_name":"cam","protocol":"UDP","host":5,"port":1})"},
        };
        // The pair named "a" becomes conf/listapp/forward/a.target.
        for (const auto& [name, doc] : kListForwards) files.emplace_back("conf/listapp/forward/" + name + ".target", doc);
        orvane_ = std::make_unique<Orvane>(with_engine(engine_.get(), std::move(files)));
    }
    // The server goes down before the engine it calls, the reverse of the set-up.
    static void TearDownTestSuite() {
        orvane_.reset();
        engine_.reset();
    }
    // Several tests count engine requests or take the first one, so what an earlier test left
    // behind must be gone.
    void SetUp() override { engine_->clear_requests(); }

    static Orvane& o() { return *orvane_; }
    static FakeEngine& engine() { return *engine_; }

    // The first request the engine got for this method and path, once it came.
    static std::optional<RecordedRequest> received(std::string_view method, std::string_view path) {
        // Polling covers an engine call that arrives after the REST reply. On a timeout the result
        // is empty, so callers assert on it before they dereference it. The second lookup is sound
        // as long as nobody clears the requests between the two.
        if (!eventually([&] { return !engine_->requests_to(method, path).empty(); })) return std::nullopt;
        return engine_->requests_to(method, path).front();
    }
    // The log is polled because a line may land after the reply. The search covers the whole file,
    // including lines from earlier tests of the suite, so the text has to be specific enough to
    // belong to one call.
    static bool logged(const std::string& text) {
        return eventually([&] { return o().read("logs/zeri-access.log").find(text) != std::string::npos; });
    }
    // Stores a forward through the configuration server itself: no engine call follows.
    static void store(std::string_view app, std::string_view body) {
        // A failed assertion here leaves store() but not the calling test, which then goes on
        // without its forward.
        auto r = o().cs("POST", fmt::format("/v1/cs/apps/{}/forward", app), std::string(body));
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // These are static because gtest builds a new fixture object for each test, while the two
    // servers must outlive them; they are null until SetUpTestSuite has run.
    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
};

std::unique_ptr<FakeEngine> RsForward::engine_;
std::unique_ptr<Orvane> RsForward::orvane_;

// ---- add and edit --------------------------------------------------------------------------

struct AddCase {
    const char* name;
    // It is percent-encoded: my%20app%231 here has to end up in the directory conf/my app#1.
    const char* app_path;        // as written in the request path
    const char* body;
    const char* stored_as;       // below conf/, the file the configuration server wrote
    const char* engine_path;     // where the group is posted
    const char* engine_body;     // exact bytes
};

// Each case goes through the REST route, then the test looks at the file on disk and at the post
// the engine received. After the loop it examines the last details of storage and the access log,
// which by then holds the groups of the cases.
TEST_F(RsForward, AddStoresAndPostsTheStoredForward) {
    const std::vector<AddCase> cases{
        {"udp", "live",
         R"({"forward_name":"f_udp","stream_name":"cam","protocol":"udp","host":"10.0.0.2","port":5000,"url":"dropped","ssl":true})",
         "live/forward/f_udp.target", "/v1/applications/live/streams/cam/forwards",
         R"({"connection":{"retry":3},"list":[{"name":"f_udp","url":"udp://10.0.0.2:5000","protocol":"udp","send_buf_size":524288}]})"},
        {"rtmp", "live",
         R"({"forward_name":"f_rtmp","stream_name":"cam","protocol":"RTMP","url":"rtmp://user:secretpw@h/live/s?token=tok123","ssl":true,"bind_local_ip":"1.2.3.4","host":"x"})",
         "live/forward/f_rtmp.target", "/v1/applications/live/streams/cam/forwards",
         R"({"connection":{"retry":3},"list":[{"name":"f_rtmp","bind_local_ip":"1.2.3.4","protocol":"RTMP","url":"rtmps://user:secretpw@h/live/s?token=tok123","ssl":true}]})"},
        {"srt", "live",
         R"({"forward_name":"f_srt","stream_name":"cam","protocol":"srtcaller","host":"h","port":9000,"latency":120,"fc":256,"sndbuf":"x"})",
         "live/forward/f_srt.target", "/v1/applications/live/streams/cam/forwards",
         R"({"connection":{"retry":3},"list":[{"name":"f_srt","protocol":"srtcaller","url":"srt://h:9000?mode=caller&latency=120&fc=256"}]})"},
        {"special names", "my%20app%231",
         R"({"forward_name":"f #&1","stream_name":"s #&1","protocol":"SRTLISTENER","host":"0.0.0.0","port":9000})",
         "my app#1/forward/f #&1.target", "/v1/applications/my%20app%231/streams/s%20%23%261/forwards",
         R"({"connection":null,"list":[{"name":"f #&1","protocol":"SRTLISTENER","url":"srt://0.0.0.0:9000?mode=listener"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first three cases post to the same engine path and received() returns the front
        // entry, so without this the rtmp case would be compared with the udp group.
        engine().clear_requests();
        auto r = o().rs("POST", fmt::format("/v1/apps/{}/forward", c.app_path), std::string(c.body));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, message(200, "add forward success"));
        EXPECT_TRUE(o().exists(std::string("conf/") + c.stored_as));
        auto posted = received("POST", c.engine_path);
        // Stop here if no call came; the next lines dereference the optional.
        ASSERT_TRUE(posted);
        // The comparison is on the raw text, so the order of the members counts as well as their
        // values.
        EXPECT_EQ(posted->body, c.engine_body);
        EXPECT_EQ(posted->header("Content-type").value_or(""), "application/json");
    }
    // the stored document keeps only the protocol's own keys, in their order
    EXPECT_EQ(o().read("conf/live/forward/f_rtmp.target"),
              "{\n  \"app_name\": \"live\",\n  \"stream_name\": \"cam\",\n  \"protocol\": \"RTMP\",\n"
              "  \"url\": \"rtmp://user:secretpw@h/live/s?token=tok123\",\n  \"ssl\": true,\n"
              "  \"bind_local_ip\": \"1.2.3.4\"\n}");
    // Both servers' ports are filled in at run time, which makes this line and the next one also
    // show which server was called.
    EXPECT_TRUE(logged(fmt::format("INFO - zeri::rs::forward::add - send request to Orvane Config Server : post "
                                   "http://127.0.0.1:{}/v1/cs/apps/live/forward",
                                   o().config_port())));
    EXPECT_TRUE(logged(fmt::format("INFO - zeri::rs::forward::common - send request to Orvane Engine Server : post "
                                   "http://127.0.0.1:{}/v1/applications/live/streams/cam/forwards",
                                   engine().port())));
    EXPECT_TRUE(logged(R"(INFO - zeri::rs::forward::common - {"connection":{"retry":3},"list":[{"name":"f_udp",)"));
    // the group goes to the log with its secrets masked, on the line right after the send line
    const auto log = o().read("logs/zeri-access.log");
    // This finds the first send line in the log, whichever forward it belongs to, so the check
    // below looks at the start of the JSON and not at a name.
    const auto send_at = log.find("send request to Orvane Engine Server : post ");
    ASSERT_NE(send_at, std::string::npos);
    const auto next = log.find('\n', send_at) + 1;
    // next is the first character after the send line; subtracting it from the position of the
    // following newline gives the length without that newline.
    const auto line = log.substr(next, log.find('\n', next) - next);
    EXPECT_NE(line.find(R"( - INFO - zeri::rs::forward::common - {"connection":)"), std::string::npos) << line;
    // This shows that the group with the password and the token was logged at all. Without it, the
    // two checks below would also pass on a log that lacks the group.
    EXPECT_NE(log.find(R"({"name":"f_rtmp")"), std::string::npos);
    // The password sits in the user part of the url and the token in its query, and both must be
    // absent from the entire log, not just from the group's line.
    EXPECT_EQ(log.find("secretpw"), std::string::npos);
    EXPECT_EQ(log.find("tok123"), std::string::npos);
}

// The first add creates the forward the duplicate row needs; the rows then show that the
// configuration server's refusal reaches the client with its status and text.
TEST_F(RsForward, AddAnswersFromTheConfigurationServer) {
    const std::string body = R"({"forward_name":"f_twice","stream_name":"cam2","protocol":"UDP","host":"h","port":1})";
    ASSERT_EQ(o().rs("POST", "/v1/apps/live/forward", body).status, 200);
    // The post of the successful add has to be in before the requests are cleared. If it came
    // later, it would be counted at the end as if a refused add had caused it.
    ASSERT_TRUE(received("POST", "/v1/applications/live/streams/cam2/forwards"));
    engine().clear_requests();

    struct Row {
        const char* path;
        long status;
        const char* text;
    };
    // The encoded slashes are part of the app name, not path separators, so a%2Fb and
    // ..%2F..%2Fetc get the same 404 as an app that does not exist.
    for (const Row& row : {Row{"/v1/apps/live/forward", 409, "duplicated forward name!"},
                           Row{"/v1/apps/nosuchapp/forward", 404, "the app is not exist"},
                           Row{"/v1/apps/a%2Fb/forward", 404, "the app is not exist"},
                           Row{"/v1/apps/..%2F..%2Fetc/forward", 404, "the app is not exist"}}) {
        auto r = o().rs("POST", row.path, body);
        EXPECT_EQ(r.status, row.status) << row.path;
        EXPECT_EQ(r.body, message(row.status, row.text)) << row.path;
    }
    // a refused change has no follow-up: a stop afterwards is the only engine call
    EXPECT_EQ(o().rs("PUT", "/v1/apps/live/forwards/sentinel/stop").status, 200);
    // The count is limited to posts for cam2, so the stop sent just before does not disturb it.
    EXPECT_EQ(engine().requests_to("POST", "/v1/applications/live/streams/cam2/forwards").size(), 0u);
}

// The rows follow the order of the checks: the body as JSON, then stream_name, forward_name,
// protocol and at last the keys of that protocol. A body with several faults gets the message of
// the first, so {"stream_name":"a/b"} is told about stream_name although forward_name is absent
// too.
TEST_F(RsForward, BodyFaultsAreRefusedBeforeAnyCall) {
    struct Row {
        const char* body;
        const char* text;
    };
    // A value of the wrong kind counts as missing: protocol 7, port "1" and port -1. A value of
    // the right kind but out of range is invalid, such as port 65536. "udp " is not trimmed, and
    // "SRT" is no protocol here although the list route takes it as a filter. RTMP needs a url, so
    // host and port do not help it.
    const std::vector<Row> rows{
        {"", "the request body is invalid!"},
        {"{\"stream_name\":", "the request body is invalid!"},
        {"[1]", "the property stream_name is missing"},
        {R"({"protocol":"UDP"})", "the property stream_name is missing"},
        {R"({"stream_name":""})", "the property stream_name is invalid"},
        {R"({"stream_name":"a/b"})", "the property stream_name is invalid"},
        {R"({"stream_name":"s"})", "the property forward_name is missing"},
        {R"({"stream_name":"s","forward_name":"../x"})", "the property forward_name is invalid"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":7})", "the property protocol is missing"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"SRT"})", "the property protocol is invalid"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"udp "})", "the property protocol is invalid"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"UDP","port":1})", "the property host is missing"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"UDP","host":"h","port":"1"})", "the property port is missing"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"UDP","host":"h","port":-1})", "the property port is missing"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"srtcaller","host":"h","port":65536})", "the property port is invalid"},
        {R"({"stream_name":"s","forward_name":"f_bad","protocol":"RTMP","host":"h","port":1})", "the property url is missing"},
    };
    for (const auto& row : rows) {
        auto r = o().rs("POST", "/v1/apps/live/forward", std::string(row.body));
        EXPECT_EQ(r.status, 400) << row.body;
        EXPECT_EQ(r.body, message(400, row.text)) << row.body;
    }
    // the edit has no forward_name test, the rest is the same
    auto r = o().rs("PUT", "/v1/apps/live/forwards/f_bad", std::string(R"({"stream_name":"s","protocol":"UDP","host":"h","port":70000})"));
    EXPECT_EQ(r.body, message(400, "the property port is invalid"));
    // Most rows with a valid forward_name use f_bad, so the absent file shows that none of them
    // was stored before it was refused.
    EXPECT_FALSE(o().exists("conf/live/forward/f_bad.target"));
}

// The name in the path decides which forward is edited; forward_name in the body is ignored. The
// stream may change, and the engine is then called for the new stream.
TEST_F(RsForward, EditRewritesAndPostsTheNewDefinition) {
    // Going round the REST server means the engine has heard nothing of this forward until the
    // edit.
    store("live", R"({"forward_name":"f_edit","stream_name":"cam","protocol":"UDP","host":"h","port":1})");
    auto r = o().rs("PUT", "/v1/apps/live/forwards/f_edit",
                    std::string(R"({"forward_name":"other","stream_name":"cam3","protocol":"RTMP","url":"rtmp://x/y"})"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "edit forward success"));
    auto posted = received("POST", "/v1/applications/live/streams/cam3/forwards");
    ASSERT_TRUE(posted);
    // The UDP definition is replaced, not merged: host, port and the send_buf_size of a udp entry
    // are gone. The url stands before protocol here, whereas in the ssl case of the add test it
    // stands after it.
    EXPECT_EQ(posted->body, R"({"connection":{"retry":3},"list":[{"name":"f_edit","url":"rtmp://x/y","protocol":"RTMP"}]})");
    // A file of this name would mean that the body's forward_name had been used.
    EXPECT_FALSE(o().exists("conf/live/forward/other.target"));
    EXPECT_TRUE(logged(fmt::format("INFO - zeri::rs::forward::edit - send request to Orvane Config Server : put "
                                   "http://127.0.0.1:{}/v1/cs/apps/live/forwards/f_edit",
                                   o().config_port())));

    // The body is valid, so the 404 replies below can come from nothing but the app or forward in
    // the path.
    const std::string body = R"({"stream_name":"cam","protocol":"UDP","host":"h","port":1})";
    for (const char* path : {"/v1/apps/live/forwards/nosuch", "/v1/apps/nosuchapp/forwards/f_edit",
                             "/v1/apps/live/forwards/a%2Fb", "/v1/apps/live/forwards/.."}) {
        auto missing = o().rs("PUT", path, body);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, message(404, "the app or forward is not exist")) << path;
    }
}

// ---- delete and stop -----------------------------------------------------------------------

TEST_F(RsForward, DeleteRemovesThenStopsOnTheEngine) {
    store("live", R"({"forward_name":"f del","stream_name":"cam","protocol":"UDP","host":"h","port":1})");
    // The failing reply must be in place before the delete, because the server calls the engine by
    // itself after removing the file. Its body is a text that can be found again in the log.
    engine().on("DELETE", "/v1/applications/live/forwards/f%20del", FakeReply{.status = 500, .body = "engine down"});
    auto r = o().rs("DELETE", "/v1/apps/live/forwards/f%20del");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, message(200, "delete forward success"));
    EXPECT_FALSE(o().exists("conf/live/forward/f del.target"));
    auto stop = received("DELETE", "/v1/applications/live/forwards/f%20del");
    ASSERT_TRUE(stop);
    // The stop has no body but still carries the JSON content type.
    EXPECT_EQ(stop->body, "");
    EXPECT_EQ(stop->header("Content-type").value_or(""), "application/json");
    // the engine's refusal is only logged
    EXPECT_TRUE(logged("WARN - zeri::rs::forward::common - response from Orvane Egine Server, status code = 500, "
                       "body = engine down"));

    // The count at the end covers requests on all paths, so the stop of the deleted forward must
    // not be in it.
    engine().clear_requests();
    // The first path is the forward just deleted, so a second delete answers 404 instead of
    // succeeding again.
    for (const char* path : {"/v1/apps/live/forwards/f%20del", "/v1/apps/nosuchapp/forwards/x",
                             "/v1/apps/live/forwards/a%2Fb"}) {
        auto missing = o().rs("DELETE", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, message(404, "the forward is not exist")) << path;
    }
    // This stop does reach the engine; the total of one below therefore means that the three
    // failed deletes sent nothing.
    EXPECT_EQ(o().rs("PUT", "/v1/apps/live/forwards/sentinel/stop").status, 200);
    EXPECT_EQ(engine().requests().size(), 1u);
}

// Here the REST reply is derived from the engine's status, so the engine has been called by the
// time the reply is there and no polling is needed.
TEST_F(RsForward, StopAnswersFromTheEngineStatus) {
    struct Row {
        unsigned engine_status;
        long status;
        const char* text;
    };
    // A plain 200 is the one status that counts as success. 201 and 204 end in 500 like a real
    // failure, while 404 has its own text.
    for (const Row& row : {Row{200, 200, "stop forward success!"}, Row{404, 404, "the app referred is not exist!"},
                           Row{500, 500, "stop forward fail,internal error!"},
                           Row{204, 500, "stop forward fail,internal error!"},
                           Row{201, 500, "stop forward fail,internal error!"}}) {
        // A name per status, such as s204, gives each row its own engine path, so the count of one
        // holds without clearing in between.
        const std::string name = fmt::format("s{}", row.engine_status);
        engine().on("DELETE", "/v1/applications/live/forwards/" + name, FakeReply{.status = row.engine_status});
        auto r = o().rs("PUT", fmt::format("/v1/apps/live/forwards/{}/stop", name));
        EXPECT_EQ(r.status, row.status) << name;
        EXPECT_EQ(r.body, message(row.status, row.text)) << name;
        auto sent = engine().requests_to("DELETE", "/v1/applications/live/forwards/" + name);
        // Exactly one request also means that a failed stop is not tried again; the assertion
        // guards sent[0] as well.
        ASSERT_EQ(sent.size(), 1u) << name;
        EXPECT_EQ(sent[0].header("Content-type").value_or(""), "application/json");
    }
    auto bad = o().rs("PUT", "/v1/apps/live/forwards/a%2Fb/stop");
    EXPECT_EQ(bad.body, message(404, "the app referred is not exist!"));
}

// ---- start ---------------------------------------------------------------------------------

TEST_F(RsForward, StartPostsTheStoredForward) {
    struct Row {
        const char* stream;
        unsigned engine_status;
        long status;
        const char* text;
    };
    for (const Row& row : {Row{"st200", 200, 200, "start forward success!"},
                           Row{"st404", 404, 404, "the app or stream referred is not exist!"},
                           Row{"st500", 500, 500, "start forward fail,Internal error!"},
                           Row{"st201", 201, 500, "start forward fail,Internal error!"}}) {
        // The stream st404 gets the forward f_st404, so neither the stored files nor the engine
        // paths of the rows overlap.
        const std::string forward = fmt::format("f_{}", row.stream);
        // Doubled braces are how fmt writes a literal brace. For udp, bind_local_ip is turned into
        // local_bind with port 0, while the rtmp case of the add test passes it on under its own
        // name.
        store("live", fmt::format(R"({{"forward_name":"{}","stream_name":"{}","protocol":"udp","host":"h","port":7,"bind_local_ip":"1.1.1.1"}})",
                                  forward, row.stream));
        const std::string path = fmt::format("/v1/applications/live/streams/{}/forwards", row.stream);
        // The reply is registered before the start, since the start waits for it.
        engine().on("POST", path, FakeReply{.status = row.engine_status});
        auto r = o().rs("PUT", fmt::format("/v1/apps/live/forwards/{}/start", forward));
        EXPECT_EQ(r.status, row.status) << forward;
        EXPECT_EQ(r.body, message(row.status, row.text)) << forward;
        auto sent = engine().requests_to("POST", path);
        ASSERT_EQ(sent.size(), 1u) << forward;
        EXPECT_EQ(sent[0].body,
                  fmt::format(R"({{"connection":{{"retry":3}},"list":[{{"name":"{}","local_bind":{{"host":"1.1.1.1","port":0}},"protocol":"udp","url":"udp://h:7","send_buf_size":524288}}]}})",
                              forward));
    }
    // Even a 201 is logged as a warning, in line with the 500 the client gets for it.
    EXPECT_TRUE(logged("WARN - zeri::rs::forward::common - response from Orvane Egine Server, status code = 201"));

    engine().clear_requests();
    struct Fault {
        const char* path;
        long status;
        const char* text;
    };
    // The checks run in the order app, forward, content. f_st200 was stored under live by the loop
    // above, so the first row fails on the app alone; the two broken records come from the suite's
    // set-up. An encoded slash is answered with 404 instead of a read error.
    for (const Fault& f : {Fault{"/v1/apps/nosuchapp/forwards/f_st200/start", 500, "can not read the app info!"},
                           Fault{"/v1/apps/live/forwards/nosuch/start", 500, "can not read the forward info!"},
                           Fault{"/v1/apps/live/forwards/f_empty_stream/start", 500, "invalid forward info!"},
                           Fault{"/v1/apps/live/forwards/f_bad_host/start", 500, "invalid forward info!"},
                           Fault{"/v1/apps/live/forwards/a%2Fb/start", 404, "the app or stream referred is not exist!"}}) {
        auto r = o().rs("PUT", f.path);
        EXPECT_EQ(r.status, f.status) << f.path;
        EXPECT_EQ(r.body, message(f.status, f.text)) << f.path;
    }
    // Nothing may be sent to the engine when the forward could not be read or is invalid.
    EXPECT_EQ(engine().requests().size(), 0u);
}

// ---- lists ---------------------------------------------------------------------------------

std::vector<std::string> names_in(const std::string& reply, const char* key) {
    std::vector<std::string> out;
    // The parsed value is a temporary that ends with this statement, so doc has to be an object of
    // its own and not a reference.
    auto doc = boost::json::parse(reply).as_object();
    // at() throws when the list or the key is absent, so a row without the expected name fails the
    // test instead of being passed over.
    for (const auto& el : doc.at("list").as_array()) out.emplace_back(el.as_object().at(key).as_string());
    // Sorting frees the comparison from the order in which the server lists the forwards; the
    // expected names must be written in sorted order.
    std::sort(out.begin(), out.end());
    return out;
}

// Filters match parts of a text and are combined. The protocol ignores case, so P finds RTMP and
// UDP but no SRT entry. The stream name respects case: cam finds cam1 and mycam but not Cam1,
// which is why srt with cam gives nothing. Forward e is UDP yet missing from the results, as it
// has no stream_name.
TEST_F(RsForward, ConfiguredListFilters) {
    struct Row {
        const char* query;
        std::vector<std::string> names;
    };
    for (const Row& row : {Row{"protocol=rtmp", {"a"}}, Row{"protocol=SRT", {"c", "d"}}, Row{"protocol=P", {"a", "b"}},
                           Row{"protocol=p&stream_name=cam", {"a", "b"}}, Row{"protocol=srt&stream_name=cam", {}},
                           Row{"protocol=UDP", {"b"}}, Row{"protocol=p&target_host=10.0.0.5", {"a"}},
                           Row{"protocol=udp&stream_name=&target_host=&other=1", {"b"}}}) {
        auto r = o().rs("GET", fmt::format("/v1/apps/listapp/forwards?{}", row.query));
        // A reply other than 200 has no list to parse, so the test stops here.
        ASSERT_EQ(r.status, 200) << row.query << r.body;
        EXPECT_EQ(names_in(r.body, "forward_name"), row.names) << row.query;
    }
    // the record is relayed unchanged
    auto one = o().rs("GET", "/v1/apps/listapp/forwards?protocol=rtmp");
    // The one addition is forward_name, placed last and taken from the file name a.target.
    EXPECT_EQ(one.body,
              R"({"code":200,"list":[{"app_name":"listapp","stream_name":"cam1","protocol":"RTMP","url":"rtmp://10.0.0.5/a","forward_name":"a"}]})");

    struct Fault {
        const char* path;
        long status;
        const char* text;
    };
    // An empty protocol is treated like an absent one, although empty values of the other filters
    // are accepted.
    for (const Fault& f : {Fault{"/v1/apps/listapp/forwards", 400, "the query parameter 'protocol' is needed"},
                           Fault{"/v1/apps/listapp/forwards?protocol=", 400, "the query parameter 'protocol' is needed"},
                           Fault{"/v1/apps/nosuchapp/forwards?protocol=udp", 404, "the app is not exist"},
                           Fault{"/v1/apps/a%2Fb/forwards?protocol=udp", 404, "the app is not exist"}}) {
        auto r = o().rs("GET", f.path);
        EXPECT_EQ(r.status, f.status) << f.path;
        EXPECT_EQ(r.body, message(f.status, f.text)) << f.path;
    }
    // A repeated parameter is refused; neither of the two values is picked.
    auto twice = o().rs("GET", "/v1/apps/listapp/forwards?protocol=udp&protocol=rtmp");
    EXPECT_EQ(twice.status, 400);
    EXPECT_NE(twice.body.find("Query deserialize error"), std::string::npos) << twice.body;
    // An existing app without forwards gives an empty list with 200, in contrast to the 404 of an
    // unknown app.
    EXPECT_EQ(o().rs("GET", "/v1/apps/plain/forwards?protocol=udp").body, R"({"code":200,"list":[]})");
}

// The engine's name and stream become forward_name and stream_name, and further keys such as state
// pass through. In f3 the stream is a number, so it keeps its old key and value.
TEST_F(RsForward, InstanceListRenamesAndFilters) {
    engine().on("GET", "/v1/applications/live/forwards",
                FakeReply{.body = R"({"code":200,"data":{"list":[)"
                                  R"({"name":"f1","stream":"cam1","remote_ip":"10.0.0.5","state":"running"},)"
                                  R"({"name":"f2","stream":"other","remote_ip":"10.0.0.6"},)"
                                  R"({"name":"f3","stream":5}]}})"});
    // protocol is no filter on this route: x matches nothing, yet the three rows come back.
    auto all = o().rs("GET", "/v1/apps/live/forwardInstances?protocol=x");
    EXPECT_EQ(all.body, R"({"code":200,"list":[{"forward_name":"f1","stream_name":"cam1","remote_ip":"10.0.0.5","state":"running"},)"
                        R"({"forward_name":"f2","stream_name":"other","remote_ip":"10.0.0.6"},{"forward_name":"f3","stream":5}]})");
    auto sent = engine().requests_to("GET", "/v1/applications/live/forwards");
    ASSERT_EQ(sent.size(), 1u);
    // Filtering happens in the REST server, so the engine is asked without a query.
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].header("Content-type").value_or(""), "application/json");

    struct Row {
        const char* query;
        std::vector<std::string> names;
    };
    for (const Row& row : {Row{"stream_name=cam", {"f1", "f3"}}, Row{"target_host=10.0.0.5", {"f1", "f3"}},
                           Row{"stream_name=cam&target_host=10.0.0.6", {"f3"}}, Row{"stream_name=", {"f1", "f2", "f3"}}}) {
        auto r = o().rs("GET", fmt::format("/v1/apps/live/forwardInstances?{}", row.query));
        ASSERT_EQ(r.status, 200) << row.query;
        EXPECT_EQ(names_in(r.body, "forward_name"), row.names) << row.query;
    }

    struct Fault {
        const char* app;
        FakeReply reply;
        long status;
        std::string body;
    };
    // A status other than 200 and a body that is no JSON object both end in 500, but with
    // different texts. An object without data, or whose list is not an array, counts as an empty
    // list and is answered with 200.
    const std::vector<Fault> faults{
        {"gone", FakeReply{.status = 404}, 404, message(404, "the app is not exist")},
        {"broken", FakeReply{.status = 500}, 500, message(500, "get forward list failed,internal error")},
        {"created", FakeReply{.status = 201}, 500, message(500, "get forward list failed,internal error")},
        {"text", FakeReply{.body = "not json"}, 500, message(500, "get forward list failed")},
        {"array", FakeReply{.body = "[1]"}, 500, message(500, "get forward list failed")},
        {"nodata", FakeReply{.body = R"({"code":200})"}, 200, R"({"code":200,"list":[]})"},
        {"nolist", FakeReply{.body = R"({"code":200,"data":{"list":{}}})"}, 200, R"({"code":200,"list":[]})"},
    };
    for (const auto& f : faults) {
        // These app names have no configuration file, so the answers rest on the engine's reply
        // alone.
        engine().on("GET", fmt::format("/v1/applications/{}/forwards", f.app), f.reply);
        auto r = o().rs("GET", fmt::format("/v1/apps/{}/forwardInstances", f.app));
        EXPECT_EQ(r.status, f.status) << f.app;
        EXPECT_EQ(r.body, f.body) << f.app;
    }
    EXPECT_TRUE(logged("WARN - zeri::rs::forward::instance_list - response from Orvane Engine Server, status code = 500"));
    auto twice = o().rs("GET", "/v1/apps/live/forwardInstances?stream_name=a&stream_name=b");
    EXPECT_EQ(twice.status, 400);
    EXPECT_NE(twice.body.find("Query deserialize error"), std::string::npos) << twice.body;
}

// The engine has 7 s for the whole exchange; one that answers later counts as no answer.
TEST_F(RsForward, SlowEngineCountsAsNoAnswer) {
    // Nine seconds lie beyond the seven the exchange may take, so the client gets the same text as
    // when the engine cannot be reached.
    engine().on("GET", "/v1/applications/slow/forwards", FakeReply{.delay = std::chrono::seconds(9)});
    auto r = o().rs("GET", "/v1/apps/slow/forwardInstances");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "network exception"));
}

// ---- peers that refuse or cannot be reached ---------------------------------------------------

TEST(RsForwardPeers, RefusingConfigServerAndUnreachableEngine) {
    // the configuration server refuses our own address (401); the engine port is closed
    auto opts = with_engine(nullptr, {{"conf/live/application.json", kLiveApp}});
    opts.edit = [](boost::json::object& server, boost::json::object&) {
        server["config_server"].as_object()["white_ip_list"] = "10.9.9.9";
    };
    // The altered settings would break the shared server's tests, so this test starts one of its
    // own that ends with it.
    Orvane o(opts);
    struct Row {
        const char* method;
        const char* path;
        // An empty optional means a request without a body.
        std::optional<std::string> body;
        long status;
        const char* text;
    };
    const std::string udp = R"({"forward_name":"f","stream_name":"s","protocol":"UDP","host":"h","port":1})";
    // The 401 does not reach the client; add, edit, delete and list turn it into a 500 with their
    // own text. A start fails when it reads the app, before it needs the engine. Stop and
    // forwardInstances go straight to the engine and so meet the closed port.
    for (const Row& row : {Row{"POST", "/v1/apps/live/forward", udp, 500, "add forward failed,internal error"},
                           Row{"PUT", "/v1/apps/live/forwards/f", udp, 500, "edit forward failed,internal error"},
                           Row{"DELETE", "/v1/apps/live/forwards/f", std::nullopt, 500, "delete forward failed,internal error"},
                           Row{"GET", "/v1/apps/live/forwards?protocol=udp", std::nullopt, 500,
                               "get forward list failed,internal error"},
                           Row{"PUT", "/v1/apps/live/forwards/f/start", std::nullopt, 500, "can not read the app info!"},
                           Row{"PUT", "/v1/apps/live/forwards/f/stop", std::nullopt, 500, "stop forward fail,internal error!"},
                           Row{"GET", "/v1/apps/live/forwardInstances", std::nullopt, 500, "network exception"}}) {
        auto r = o.rs(row.method, row.path, row.body);
        EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
        EXPECT_EQ(r.body, message(row.status, row.text)) << row.method << " " << row.path;
    }
    // The stop row is behind this line: add, edit, delete and start end at the configuration
    // server's refusal.
    EXPECT_TRUE(eventually([&] {
        return o.read("logs/zeri-access.log")
                   .find("ERROR - zeri::rs::forward::common - http request to Orvane Engine Server meet exception : ") !=
               std::string::npos;
    }));
    // The real status, 401, can be seen in the log alone, since the client was told 500.
    EXPECT_TRUE(eventually([&] {
        return o.read("logs/zeri-access.log")
                   .find("WARN - zeri::rs::forward::delete - response from Orvane Config Server, status code = 401") !=
               std::string::npos;
    }));
}

}  // namespace rs_forward_test
