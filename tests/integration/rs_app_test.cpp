// The REST server's application routes in front of the real configuration server (same process),
// with a recording fake engine: what the client gets, what lands in conf/, what the engine is told.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_app_test {

namespace fs = std::filesystem;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
using zeri::test::Orvane;

using zeri::test::message;

// Default document for make_app, also used by the refused-server test. It has type, source and
// creation time but no settings sections, so any section read back later comes from a save or from
// a server default.
constexpr const char* kPushApp = R"({"app_type":"live","source_type":"RTMP_PUSH","created":"20240102030405"})";

// One fake engine and one Orvane serve the whole suite, so conf/, the access log and the engine's
// recorded requests pile up from test to test. Application names carry a prefix per test (c_, d_,
// l_, s_, v_, m_, r_) to keep them apart; a new test needs names of its own, or its counts and log
// searches may match older entries.
class RsApp : public ::testing::Test {
protected:
    // The engine has to exist first, because its port goes into Orvane's options.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<FakeEngine>();
        orvane_ = std::make_unique<Orvane>(zeri::test::OrvaneOptions{.engine_port = engine_->port()});
    }
    // Reverse of the set-up: Orvane holds the engine's port, so it is released while the engine is
    // still there.
    static void TearDownTestSuite() {
        orvane_.reset();
        engine_.reset();
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite; outside that span the pointer
    // behind it is empty.
    static Orvane& o() { return *orvane_; }
    static FakeEngine& engine() { return *engine_; }

    // An application directory below conf/; `doc` nullopt: directory only.
    static void make_app(const std::string& name, std::optional<std::string> doc = kPushApp) {
        // create_directories also makes the parent levels and accepts a directory that is already
        // there, which lets a nested name such as "a/source/b" work.
        fs::create_directories(o().dir() / "conf" / name);
        // The text is written as given, without a JSON check, so tests can plant broken documents
        // such as "not json".
        if (doc) o().tmp().write("conf/" + name + "/application.json", *doc);
    }
    // Takes the decoded name and looks at the directory alone, so it is also true for a directory
    // without an application.json.
    static bool app_exists(const std::string& name) { return o().exists(fs::path("conf") / name); }

    // Polls, because a log line may reach the file after the client has its answer. The search
    // covers the whole log since the suite started, so the text should hold something particular
    // to the test, such as an application name. Use it for lines that must appear, not for lines
    // that must be absent.
    static bool logged(const std::string& text) {
        return zeri::test::eventually(
            [&] { return o().read("logs/zeri-access.log").find(text) != std::string::npos; });
    }
    // Ends in a slash, so expected log texts go on with "v1/cs/..." and no slash of their own.
    static std::string cs_root() { return fmt::format("http://127.0.0.1:{}/", o().config_port()); }

    // Static because gtest builds a new fixture object for each test, while these two must outlive
    // them all.
    static std::unique_ptr<FakeEngine> engine_;
    static std::unique_ptr<Orvane> orvane_;
};

std::unique_ptr<FakeEngine> RsApp::engine_;
std::unique_ptr<Orvane> RsApp::orvane_;

// ---- create --------------------------------------------------------------------------------

TEST_F(RsApp, CreateChecksInOrderThenRelays) {
    // Put straight on disk, so the later create for the same name meets an existing application
    // and gets the 409.
    make_app("c_taken");
    struct Case {
        std::string body;
        long status;
        std::string reply;
        std::optional<std::string> created = std::nullopt;  // the directory the configuration server makes
    };
    // Replies are compared as whole strings, so spacing and wording in these constants have to
    // match the server's exactly.
    const std::string ok = message(200, "add app success");
    const std::string no_name = message(400, "invalid request, the app_name is missing!");
    const std::string no_type = message(400, "invalid request,the source_type is missing!");
    const std::string bad_source = message(400, "th source type is not supported!");
    const std::string bad_app_type = message(400, "th app type is not supported!");
    const std::string invalid = message(400, "invalid request!");
    const std::string failed = message(500, "add application failed,internal error");
    // The rows fix the order of the checks. A body that does not parse is "invalid request!",
    // while "[]" parses and so gets as far as the missing name. The row with app_type "LIVE" and
    // no source_type answers with the missing source_type, so that check comes before the app_type
    // one. source_type is accepted in lower case, app_type is not; a null app_type counts as
    // absent, but an empty one is refused.
    const Case cases[] = {
        {R"({"app_name":"c_push","source_type":"rtmp_push"})", 200, ok, "c_push"},
        {R"({"source_type":"HLS","app_name":"c_extra","x":[1,{"y":null}],"app_type":"live"})", 200, ok, "c_extra"},
        {R"({"app_name":"c_null_type","source_type":"HLS","app_type":null})", 200, ok, "c_null_type"},
        {R"({"app_name":"c_vod","source_type":"FILE","app_type":"vod"})", 200, ok, "c_vod"},
        {R"({"app_name":"c a&b#c?d","source_type":"EDGE"})", 200, ok, "c a&b#c?d"},
        {R"({"app_name":"c_taken","source_type":"HLS"})", 409, message(409, "duplicated app name")},
        // passes our checks; the configuration server refuses a non-text app_type
        {R"({"app_name":"c_num_type","source_type":"HLS","app_type":5})", 500, failed},
        {R"({"app_name":"c_rtp","source_type":"RTP_OVER_UDP"})", 400, bad_source},
        {R"({"app_name":"c_pull","source_type":"HLS_PULL"})", 400, bad_source},
        {R"({"app_name":"c_live","source_type":"HLS","app_type":"LIVE"})", 400, bad_app_type},
        {R"({"app_name":"c_none","source_type":"HLS","app_type":""})", 400, bad_app_type},
        {"[]", 400, no_name},
        {"{}", 400, no_name},
        {R"({"app_name":null,"source_type":"HLS"})", 400, no_name},
        {R"({"app_name":5,"source_type":"HLS"})", 400, no_name},
        {R"({"app_name":"c_x","app_type":"LIVE"})", 400, no_type},
        {R"({"app_name":"c_x","source_type":["HLS"]})", 400, no_type},
        {R"({"app_name":"c_x","source_type":"HLS"} trailing)", 400, invalid},
        {"", 400, invalid},
        {"not json", 400, invalid},
        // names that are no single directory never reach the configuration server
        {R"({"app_name":"","source_type":"HLS"})", 400, invalid},
        {R"({"app_name":"..","source_type":"HLS"})", 400, invalid},
        {R"({"app_name":"c_a/source/b","source_type":"HLS"})", 400, invalid},
    };
    for (const auto& c : cases) {
        auto r = o().rs("POST", "/v1/app", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
        // Set on the 200 rows alone. The name is used decoded here: "c a&b#c?d" must be a
        // directory of exactly that name.
        if (c.created) {
            EXPECT_TRUE(o().exists(fs::path("conf") / *c.created / "application.json")) << c.body;
        }
    }
    // "c_a" is the first part of the refused name "c_a/source/b", so its absence shows that not
    // even a parent directory was made. "c_num_type" did reach the configuration server and must
    // have left nothing behind.
    for (const char* never : {"c_num_type", "c_rtp", "c_pull", "c_live", "c_none", "c_x", "c_a"})
        EXPECT_FALSE(app_exists(never)) << never;
    // The request said "rtmp_push"; the stored form is upper case.
    EXPECT_TRUE(o().read("conf/c_push/application.json").find("\"RTMP_PUSH\"") != std::string::npos);
    EXPECT_TRUE(logged(fmt::format("zeri::rs::app::add - send request to Orvane Config Server : post {}v1/cs/app",
                                   cs_root())));
    // The configuration server's own 409 text goes to the log, while the client was given
    // "duplicated app name" for the same refusal.
    EXPECT_TRUE(logged(
        fmt::format(R"(zeri::rs::app::add - response from Orvane Config Server, status code = 409, body = {})",
                    message(409, "Application is already exist!"))));
    // A refused create must not lead to a delete of the existing application at the engine.
    EXPECT_EQ(engine().requests_to("DELETE", "/v1/applications/c_taken").size(), 0u);
}

// ---- delete --------------------------------------------------------------------------------

TEST_F(RsApp, DeleteRelaysAndTellsTheEngineOnlyAfterA200) {
    make_app("d_ok");
    // The space, & and # have to be percent-encoded again in both onward requests; a raw # would
    // cut the path off at "d sp&x".
    make_app("d sp&x#y");
    make_app("a");
    make_app("a/source/b", std::nullopt);  // conf/a/source/b: what a decoded slash would reach
    struct Case {
        std::string path;
        long status;
        std::string reply;
        std::optional<std::string> engine_path;  // the engine's request, when one is due
    };
    const std::string gone = message(404, "the application referred is not exist");
    // The order matters: d_ok appears twice, first deleted with a 200, then answered with 404
    // because the first row removed it. "%2E%2E" decodes to "..", which must be treated as an
    // unknown application and not as the parent directory.
    const Case cases[] = {
        {"/v1/apps/d_ok", 200, message(200, "delete app success"), "/v1/applications/d_ok"},
        {"/v1/apps/d%20sp%26x%23y", 200, message(200, "delete app success"), "/v1/applications/d%20sp%26x%23y"},
        {"/v1/apps/d_ok", 404, gone, std::nullopt},
        {"/v1/apps/d_never", 404, gone, std::nullopt},
        {"/v1/apps/a%2Fsource%2Fb", 404, gone, std::nullopt},
        {"/v1/apps/%2E%2E", 404, gone, std::nullopt},
        {"/v1/apps/.", 404, gone, std::nullopt},
    };
    // Copies out the engine's recorded deletes for names starting with "d", in the order recorded.
    // That also takes in the names of the other delete test, hence the starting count below.
    const auto deletes = [] {
        std::vector<zeri::test::RecordedRequest> out;
        for (auto& r : engine().requests())
            if (r.method == "DELETE" && r.path.starts_with("/v1/applications/d")) out.push_back(r);
        return out;
    };
    std::size_t told = deletes().size();  // earlier tests' deletes stay recorded
    for (const auto& c : cases) {
        auto r = o().rs("DELETE", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.reply) << c.path;
        // Rows that expect no engine request are not checked here; the comparison with `told`
        // after the loop catches any that were sent.
        if (!c.engine_path) continue;
        ++told;
        // The engine's request may arrive after the client's reply, so the count is polled. ASSERT
        // stops the test on a timeout, since back() below needs the new entry and is undefined on
        // an empty vector.
        ASSERT_TRUE(zeri::test::eventually([&] { return deletes().size() == told; })) << c.path;
        // The count went up by one for this row, so the last entry belongs to it.
        const auto req = deletes().back();
        // Compares the target as sent, so the encoding itself is checked: "d%20sp%26x%23y", not
        // the decoded name.
        EXPECT_EQ(req.target, *c.engine_path);
        // The content type is expected even though the body is empty.
        EXPECT_EQ(req.header("Content-type").value_or(""), "application/json");
        EXPECT_FALSE(req.header("Connection").has_value());
        EXPECT_EQ(req.body, "");
    }
    EXPECT_FALSE(app_exists("d_ok"));
    EXPECT_FALSE(app_exists("d sp&x#y"));
    // Had "a%2Fsource%2Fb" been decoded into a path, this nested directory would be gone.
    EXPECT_TRUE(o().exists("conf/a/source/b"));
    // the refused deletes were never relayed, so the engine heard nothing of them
    EXPECT_EQ(deletes().size(), told);
    // Needs its own check because the filter in `deletes` sees only names starting with "d".
    EXPECT_TRUE(engine().requests_to("DELETE", "/v1/applications/a%2Fsource%2Fb").empty());
    EXPECT_TRUE(logged(fmt::format(
        "zeri::rs::app::delete - send request to Orvane Config Server : delete {}v1/cs/apps/d%20sp%26x%23y", cs_root())));
    EXPECT_TRUE(logged(fmt::format(
        "zeri::rs::app::delete - send request to Orvane Engine Server : delete http://127.0.0.1:{}/v1/applications/d_ok",
        engine().port())));
    // The logged body is the configuration server's wording; the client received the text in
    // `gone` for the same 404.
    EXPECT_TRUE(logged(fmt::format(
        R"(zeri::rs::app::delete - response from Orvane Config Server, status code = 404, body = {})",
        message(404, "the app is not exist!"))));
}

// The configuration server's 200 settles the client's answer. What the engine does afterwards, an
// error status or a dropped connection, shows up in the log alone.
TEST_F(RsApp, DeleteStaysConfirmedWhateverTheEngineSays) {
    make_app("d_refused");
    make_app("d_silent");
    // Both replies are set before the deletes are sent, since the engine's request follows from
    // the delete itself.
    engine().on("DELETE", "/v1/applications/d_refused", FakeReply{.status = 500, .body = "engine says no"});
    // No response at all, which drives the exception branch, where d_refused gets a proper
    // response with a bad status.
    engine().on("DELETE", "/v1/applications/d_silent", FakeReply{.close_without_answer = true});
    for (const char* name : {"d_refused", "d_silent"}) {
        auto r = o().rs("DELETE", fmt::format("/v1/apps/{}", name));
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.body, message(200, "delete app success")) << name;
        EXPECT_FALSE(app_exists(name));
    }
    // The level is part of the match: an answer with status 500 is a WARN, a failed exchange an
    // ERROR.
    EXPECT_TRUE(logged("WARN - zeri::rs::app::delete - response from Orvane Egine Server, status code = 500, body = "
                       "engine says no"));
    // The match ends before the exception's own text, so it does not depend on that wording.
    EXPECT_TRUE(logged("ERROR - zeri::rs::app::delete - http request to Orvane Engine Server meet exception : "));
    // one attempt each
    EXPECT_EQ(engine().requests_to("DELETE", "/v1/applications/d_refused").size(), 1u);
    // A connection closed without an answer is the case an HTTP client might repeat; one recorded
    // request shows it was not. Waiting for the log lines above means the attempt had already
    // failed by the time of this count.
    EXPECT_EQ(engine().requests_to("DELETE", "/v1/applications/d_silent").size(), 1u);
}

// ---- list ----------------------------------------------------------------------------------

TEST_F(RsApp, ListPassesTheConfigurationServersListOn) {
    // One application of each type, so a list that ignored the type would show the wrong name.
    make_app("l_live", R"({"app_type":"live","source_type":"HLS","created":"20200101000000"})");
    make_app("l_vod", R"({"app_type":"vod","source_type":"FILE","created":"20200101000000"})");
    struct Case {
        std::string query;
        long status;
        // Set for rows that succeed; the others compare with `reply`, whose default lets the
        // successful rows leave it out.
        std::optional<std::string> same_as;  // the configuration server's answer to pass on
        std::string reply = {};
    };
    const std::string unsupported = message(404, "the app type is not supported");
    // No query at all means live, but an empty type is refused. In "?type=live%26type%3Dvod" the
    // value decodes to the single text "live&type=vod"; it must be refused as a type and not reach
    // the configuration server as two parameters.
    const Case cases[] = {
        {"", 200, "/v1/cs/apps?type=live"},
        {"?type=live", 200, "/v1/cs/apps?type=live"},
        {"?type=vod&other=1", 200, "/v1/cs/apps?type=vod"},
        {"?type=LIVE", 404, std::nullopt, unsupported},
        {"?type=", 404, std::nullopt, unsupported},
        {"?type=live%26type%3Dvod", 404, std::nullopt, unsupported},
    };
    for (const auto& c : cases) {
        auto r = o().rs("GET", "/v1/apps" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (c.same_as) {
            // Asks the configuration server directly and compares whole bodies, because the list
            // also holds applications left by earlier tests and has no fixed content. No
            // application may be added or removed between the two requests.
            auto cs = o().cs("GET", *c.same_as);
            ASSERT_EQ(cs.status, 200);
            EXPECT_EQ(r.body, cs.body) << c.query;
        } else {
            EXPECT_EQ(r.body, c.reply) << c.query;
        }
    }
    // The comparisons above would also hold if both servers gave the same wrong list, so the
    // content is checked here by name.
    auto live = o().rs("GET", "/v1/apps");
    EXPECT_NE(live.body.find(R"("name":"l_live")"), std::string::npos);
    EXPECT_EQ(live.body.find(R"("name":"l_vod")"), std::string::npos);

    // A repeated parameter is an error; neither the first nor the last value wins. Only the start
    // of the message is compared.
    auto twice = o().rs("GET", "/v1/apps?type=live&type=vod");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Query deserialize error: ")) << twice.body;
    EXPECT_TRUE(logged(fmt::format("zeri::rs::app::list - send request to Orvane Config Server : get {}v1/cs/apps?type=live",
                                   cs_root())));
}

// ---- settings ------------------------------------------------------------------------------

struct Kind {
    // Used in the route, in the reply texts and in the logged function names, so it must be
    // spelled as the servers spell it.
    const char* word;
    const char* body;    // a body that passes both servers' checks
    const char* stored;  // what a read answers after that save (the section, compact)
};

// Bodies list their keys in another order than `stored` in places: nvr sends time_window first and
// reads back enable first. A match therefore shows that the section was rebuilt in a fixed order
// and not kept as sent. The input row also sends "extra", which must not come back. A null
// `stored`, as for playback, skips the read-back.
const Kind kKinds[] = {
    {"input", R"({"gop":true,"stream_timeout":3000,"extra":[1]})", R"({"gop":true,"stream_timeout":3000})"},
    {"playback",
     R"({"cdn_origin":true,"cross_domain":false,"token_protect":false,"protocol_rtmp":false,"protocol_rtsp":true,)"
     R"("protocol_flv":true,"protocol_hls":false,"protocol_webrtc":false,"max_segment_duration":4000,)"
     R"("fmp4_merge":true,"shared_key":"","white_ip_list":"1.2.3.4","black_ip_list":"","callback_url":""})",
     nullptr},
    {"record", R"({"path":"/r","enable":true,"fmp4":false,"max_segment_duration":6000,"max_days":3})",
     R"({"enable":true,"fmp4":false,"path":"/r","max_segment_duration":6000,"max_days":3})"},
    {"nvr", R"({"time_window":600,"enable":true})", R"({"enable":true,"time_window":600})"},
    {"transcode", R"({"enable":true,"audio":{"codec":"opus"},"video":{"codec":"h265"}})",
     R"({"enable":true,"audio":{"codec":"opus"},"video":{"codec":"h265"}})"},
    {"snapshot",
     R"({"enable":true,"path":"/s","max_segment_duration":1000,"strategy":"Timestamp","max_storage_minute_time":9})",
     R"({"enable":true,"path":"/s","strategy":"Timestamp","max_segment_duration":1000,"max_storage_minute_time":9})"},
};

// Reads must hand on the configuration server's answer unchanged, including the key order found in
// the document, and turn its refusals into the REST server's own texts.
TEST_F(RsApp, SettingReadsPassTheDataOn) {
    // sections with keys out of the usual order, so a reordering shows
    make_app("s_full", R"({"app_type":"live","source_type":"RTMP_PUSH",)"
                       R"("ingest":{"stream_timeout":5,"gop":false},"playback":{"z":1,"a":{"y":2,"b":3}},)"
                       R"("record":{"max_days":1,"enable":true},"nvr":{"time_window":1,"enable":false},)"
                       R"("transcode":{"video":{"codec":"v"},"enable":true},"snapshot":{"strategy":"x","enable":true}})");
    // No sections, to show what a read gives for a setting that was never saved.
    make_app("s_bare", R"({"app_type":"live","source_type":"RTMP_PUSH"})");
    // Cut off in mid-object: the application exists but its document cannot be parsed, which is a
    // 500 and not a 404.
    make_app("s_corrupt", R"({"app_type":"live",)");
    make_app("s a&b#c");
    for (const auto& k : kKinds) {
        struct Case {
            std::string app;  // as it goes into the path
            long status;
            std::string reply;  // "cs" for the configuration server's own answer
        };
        const std::string failed = message(500, fmt::format("get app {} setting failed,internal error", k.word));
        const std::string gone = message(404, "the app is not exist");
        // The table runs once per kind, so all six read routes face the same applications. Names
        // that decode to "a/b" or ".." get the same 404 as an unknown one.
        const Case cases[] = {
            {"s_full", 200, "cs"},
            {"s_bare", 200, "cs"},
            {"s%20a%26b%23c", 200, "cs"},
            {"s_never", 404, gone},
            {"s_corrupt", 500, failed},
            {"a%2Fb", 404, gone},
            {"%2E%2E", 404, gone},
        };
        for (const auto& c : cases) {
            // The two servers share the rest of the route; only the prefix differs, "/v1" here and
            // "/v1/cs" for the direct request.
            const auto path = fmt::format("/apps/{}/{}/setting", c.app, k.word);
            auto r = o().rs("GET", "/v1" + path);
            EXPECT_EQ(r.status, c.status) << path;
            if (c.reply == "cs") {
                auto cs = o().cs("GET", "/v1/cs" + path);
                // Without this, two equal error bodies could pass for a match.
                ASSERT_EQ(cs.status, 200) << path;
                EXPECT_EQ(r.body, cs.body) << path;
            } else {
                EXPECT_EQ(r.body, c.reply) << path;
            }
        }
        EXPECT_TRUE(logged(fmt::format("zeri::rs::app::get_{}_setting - send request to Orvane Config Server : get "
                                       "{}v1/cs/apps/s%20a%26b%23c/{}/setting",
                                       k.word, cs_root(), k.word)));
        // This comes from the s_never row. The logged text is again the configuration server's,
        // not the one in `gone`.
        EXPECT_TRUE(logged(fmt::format("WARN - zeri::rs::app::get_{}_setting - response from Orvane Config Server, "
                                       "status code = 404, body = {}",
                                       k.word, message(404, "Application is not exist!"))));
    }
    // max_days stays ahead of enable, as in the s_full document, whereas a saved record section
    // puts enable first.
    EXPECT_EQ(o().rs("GET", "/v1/apps/s_full/record/setting").body,
              R"({"code":200,"data":{"max_days":1,"enable":true}})");
    // A section that is absent reads as null with code 200, not as an error.
    EXPECT_EQ(o().rs("GET", "/v1/apps/s_bare/input/setting").body, R"({"code":200,"data":null})");
    // nvr differs from input here: when absent, it is answered with default values.
    EXPECT_EQ(o().rs("GET", "/v1/apps/s_bare/nvr/setting").body,
              R"({"code":200,"data":{"enable":false,"time_window":7200}})");
}

TEST_F(RsApp, SettingSavesCheckThenRelayTheBody) {
    make_app("v_ok");
    make_app("v a&b#c");
    // Passes the body check and the name check, then fails at the configuration server because the
    // existing document is not JSON.
    make_app("v_corrupt", "not json");
    for (const auto& k : kKinds) {
        const std::string saved = message(200, fmt::format("save app {} setting success", k.word));
        const std::string failed = message(500, fmt::format("save app {} setting failed,internal error", k.word));
        struct Case {
            std::string app;
            std::string body;
            long status;
            std::string reply;
        };
        // The good saves come first and the refused bodies for v_ok after them, so the read-back
        // below also shows that the refusals did not disturb what was stored. Appending " {}"
        // gives a valid object followed by a second one, which must fail as a whole.
        const Case cases[] = {
            {"v_ok", k.body, 200, saved},
            {"v%20a%26b%23c", k.body, 200, saved},
            {"v_never", k.body, 404, message(404, "the app is not exist")},
            {"v_corrupt", k.body, 500, failed},
            {"a%2Fb", k.body, 404, message(404, "the app is not exist")},
            {"v_ok", "", 400, message(400, "invalid request!")},
            {"v_ok", std::string(k.body) + " {}", 400, message(400, "invalid request!")},
            // the body is checked before the name
            {"a%2Fb", "{", 400, message(400, "invalid request!")},
        };
        for (const auto& c : cases) {
            const auto path = fmt::format("/v1/apps/{}/{}/setting", c.app, k.word);
            auto r = o().rs("POST", path, c.body);
            EXPECT_EQ(r.status, c.status) << path << " " << c.body;
            EXPECT_EQ(r.body, c.reply) << path << " " << c.body;
        }
        // Reads back through the REST server, for the plain name and for the encoded one.
        if (k.stored) {
            for (const char* app : {"v_ok", "v%20a%26b%23c"})
                EXPECT_EQ(o().rs("GET", fmt::format("/v1/apps/{}/{}/setting", app, k.word)).body,
                          fmt::format(R"({{"code":200,"data":{}}})", k.stored))
                    << k.word;
        }
        EXPECT_TRUE(logged(fmt::format("zeri::rs::app::save_{}_setting - send request to Orvane Config Server : post "
                                       "{}v1/cs/apps/v_ok/{}/setting",
                                       k.word, cs_root(), k.word)));
    }
}

// A property of the wrong type counts as missing: 10.0 is not accepted as an integer, "2" is a
// string, and "aac" is not an object that could hold a codec. "[]" has no properties at all, so it
// is reported by the first one checked, gop. The quoting and phrasing of the text differ between
// kinds and are compared exactly.
TEST_F(RsApp, SettingSavesRefusedByTheirFirstMissingProperty) {
    make_app("m_app");
    struct Case {
        const char* word;
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {"input", "[]", "the property gop is missing"},
        {"input", R"({"gop":true,"stream_timeout":10.0})", "the property stream_timeout is missing"},
        {"playback", "{}", "the property 'cdn_origin' is missing"},
        {"record", R"({"enable":true,"fmp4":true,"max_segment_duration":1,"max_days":"2","path":""})",
         "the property 'max_days' is missing"},
        {"nvr", R"({"enable":true})", "the property 'time_window' is missing"},
        {"transcode", R"({"enable":true,"audio":"aac"})", "the property of the audio's codec is missing"},
        {"snapshot", R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"Timestamp"})",
         "the property of the max_storage_minute_time is missing"},
    };
    // Kept so that the refused saves can be shown to leave the document byte for byte as it was.
    const auto before = o().read("conf/m_app/application.json");
    for (const auto& c : cases) {
        auto r = o().rs("POST", fmt::format("/v1/apps/m_app/{}/setting", c.word), c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, message(400, c.reply)) << c.body;
    }
    EXPECT_EQ(o().read("conf/m_app/application.json"), before);
    // Nothing logged for this application's routes means no save was relayed. It is a single read,
    // because polling can wait for a line to appear but not for one to stay away. Other tests must
    // not use the name m_app.
    EXPECT_EQ(o().read("logs/zeri-access.log").find("v1/cs/apps/m_app/"), std::string::npos);
}

// The counterpart of the missing-property test: here the refusal comes from the second server, so
// the client gets a 500 with the general failure text and not a 400 naming the property. For the
// input row, 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
TEST_F(RsApp, SettingSavesTheConfigurationServerRefusesAreFailures) {
    make_app("r_app");
    struct Case {
        const char* word;
        const char* body;
    };
    // our checks pass these; the configuration server's records do not
    const Case cases[] = {
        {"snapshot", R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"Interval"})"},
        {"input", R"({"gop":true,"stream_timeout":4294967296})"},
    };
    const auto before = o().read("conf/r_app/application.json");
    for (const auto& c : cases) {
        auto r = o().rs("POST", fmt::format("/v1/apps/r_app/{}/setting", c.word), c.body);
        EXPECT_EQ(r.status, 500) << c.body;
        EXPECT_EQ(r.body, message(500, fmt::format("save app {} setting failed,internal error", c.word))) << c.body;
    }
    // A refused save must not leave a partly written document.
    EXPECT_EQ(o().read("conf/r_app/application.json"), before);
}

// ---- a configuration server that refuses the REST server -----------------------------------

TEST(RsAppRefused, EveryRouteGivesItsFailureText) {
    // This test needs another server configuration, so it runs its own pair and does not use the
    // RsApp fixture. The engine is declared first for its port, and is therefore destroyed last.
    FakeEngine engine;
    Orvane o(zeri::test::OrvaneOptions{
        .edit = [](boost::json::object& server, boost::json::object&) {
            // The list names one address that is not the loopback address the REST server calls
            // from.
            server["config_server"].as_object()["white_ip_list"] = "10.9.9.9";  // 401 for us
        },
        .engine_port = engine.port(),
        .files = {{"conf/app1/application.json", kPushApp}}});
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> body;
        std::string reply;
    };
    // The inputs are ones that pass the REST server's own checks, and app1 exists, so the failure
    // can only come from the configuration server's refusal.
    const Case cases[] = {
        {"POST", "/v1/app", R"({"app_name":"new","source_type":"HLS"})",
         message(500, "add application failed,internal error")},
        {"DELETE", "/v1/apps/app1", std::nullopt, message(500, "delete application failed,internal error")},
        {"GET", "/v1/apps", std::nullopt, message(500, "get app list failed,internal error")},
        {"GET", "/v1/apps/app1/record/setting", std::nullopt,
         message(500, "get app record setting failed,internal error")},
        {"POST", "/v1/apps/app1/nvr/setting", R"({"enable":true,"time_window":1})",
         message(500, "save app nvr setting failed,internal error")},
    };
    for (const auto& c : cases) {
        auto r = o.rs(c.method, c.path, c.body);
        // The 401 is between the two servers; the client sees a 500 instead.
        EXPECT_EQ(r.status, 500) << c.path;
        EXPECT_EQ(r.body, c.reply) << c.path;
    }
    // The refused delete and create must have left conf/ alone: app1 is still there and "new" was
    // not made.
    EXPECT_TRUE(o.exists("conf/app1/application.json"));
    EXPECT_FALSE(o.exists("conf/new"));
    // The engine is told of a delete only once the configuration server has confirmed it, and here
    // it never did.
    EXPECT_TRUE(engine.requests_to("DELETE", "/v1/applications/app1").empty());
    // Polls by hand because logged() belongs to the RsApp fixture and reads the log of that
    // suite's server.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-access.log")
                   .find("WARN - zeri::rs::app::get_record_setting - response from Orvane Config Server, status code = "
                         "401, body = Client ip was blocked") != std::string::npos;
    }));
}

}  // namespace rs_app_test
