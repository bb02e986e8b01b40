// The REST application routes' shared pieces: the relay mapping, the save checks, the source
// types, and the application lookup against a recording stand-in for the configuration server.
#include "rs/app/common.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rs/app/handlers.h"
#include "rs/app/setting_family.h"
#include "support/fake_engine.h"
#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace app_common_test {

namespace asio = boost::asio;
using OnOk = zeri::relay::Kind;
using zeri::rs::app::Outcome;
using zeri::rs::app::RelayRule;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

// An answer with any status, 404 and 502 included, sits on the value side of the Outcome; what it
// means is left to the rule.
Outcome answer(unsigned status, std::string body) { return zeri::net::ClientResponse{status, std::move(body)}; }
// The error side stands for no HTTP answer at all. Its text must not show up in the reply, which
// is the fixed "network exception" whatever the rule.
Outcome no_answer() { return std::unexpected(std::string("tcp connect error: Connection refused")); }

// ---- relay mapping ---------------------------------------------------------------------------

const RelayRule kMessageRule{.texts = {.ok = "done", .failed = "failed,internal error", .not_found = "gone",
                                       .conflict = "dup"}};
// With no conflict text, a 409 under this rule turns into a 500 with the failed text, while
// kMessageRule passes its 409 on. The not_json text is for a 200 whose body does not parse.
const RelayRule kDataRule{.kind = OnOk::Data,
                          .texts = {.not_json = "failed", .failed = "failed,internal error", .not_found = "gone"}};
// This rule names neither not_found nor conflict, so even a 404 comes out as a 500 with the failed
// text.
const RelayRule kListRule{.kind = OnOk::List, .texts = {.not_json = "failed", .failed = "failed,internal error"}};

TEST(RsAppRelay, MapsEveryOutcomeToOneReply) {
    // The rule is held by reference, which works because the three rules live at namespace scope
    // and outlast the table.
    struct Case {
        const char* what;
        const RelayRule& rule;
        Outcome outcome;
        unsigned status;
        std::string body;
    };
    // Only 200 is success, so 201 fails even with usable data. Under the data rule a body that
    // parses but has no data member, even an array, gives 200 with null. An empty body or text
    // after the JSON does not parse and gives 500 with the not_json text. The message rule does
    // not look at the body of a 200, so "not json" is still "done".
    const Case cases[] = {
        {"no answer", kMessageRule, no_answer(), 500, R"({"code":500,"message":"network exception"})"},
        {"no answer, data", kDataRule, no_answer(), 500, R"({"code":500,"message":"network exception"})"},
        {"200 body unread", kMessageRule, answer(200, "not json"), 200, R"({"code":200,"message":"done"})"},
        {"200 empty body", kMessageRule, answer(200, ""), 200, R"({"code":200,"message":"done"})"},
        {"kept 409", kMessageRule, answer(409, "{}"), 409, R"({"code":409,"message":"dup"})"},
        {"kept 404 second slot", kMessageRule, answer(404, ""), 404, R"({"code":404,"message":"gone"})"},
        {"400", kMessageRule, answer(400, "x"), 500, R"({"code":500,"message":"failed,internal error"})"},
        {"401", kDataRule, answer(401, ""), 500, R"({"code":500,"message":"failed,internal error"})"},
        {"409 not kept", kDataRule, answer(409, ""), 500, R"({"code":500,"message":"failed,internal error"})"},
        {"201 is no success", kDataRule, answer(201, R"({"data":1})"), 500,
         R"({"code":500,"message":"failed,internal error"})"},
        {"404 not kept by list", kListRule, answer(404, ""), 500, R"({"code":500,"message":"failed,internal error"})"},
        {"502", kListRule, answer(502, ""), 500, R"({"code":500,"message":"failed,internal error"})"},
        {"data in received order", kDataRule, answer(200, R"({"code":200,"data":{"z":1,"a":[true,null],"m":"x"}})"),
         200, R"({"code":200,"data":{"z":1,"a":[true,null],"m":"x"}})"},
        {"data null", kDataRule, answer(200, R"({"data":null})"), 200, R"({"code":200,"data":null})"},
        {"data absent", kDataRule, answer(200, R"({"code":200})"), 200, R"({"code":200,"data":null})"},
        {"body an array", kDataRule, answer(200, R"([{"data":1}])"), 200, R"({"code":200,"data":null})"},
        {"data a number", kDataRule, answer(200, R"({"data":1.5})"), 200, R"({"code":200,"data":1.5})"},
        {"data empty body", kDataRule, answer(200, ""), 500, R"({"code":500,"message":"failed"})"},
        {"data trailing text", kDataRule, answer(200, R"({"data":1} x)"), 500, R"({"code":500,"message":"failed"})"},
        {"list as it came", kListRule, answer(200, R"({"list":[{"b":2,"a":1},3],"code":200})"), 200,
         R"({"code":200,"list":[{"b":2,"a":1},3]})"},
        {"list absent", kListRule, answer(200, R"({"code":200})"), 200, R"({"code":200,"list":null})"},
        {"list not json", kListRule, answer(200, "<html>"), 500, R"({"code":500,"message":"failed"})"},
    };
    for (const auto& c : cases) {
        auto r = zeri::rs::app::relay_reply(c.outcome, c.rule);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Bodies are compared as text, so member order counts: z, a, m must come back in that
        // order, and code goes first even where the server sent list before it.
        EXPECT_EQ(r.body, c.body) << c.what;
    }
}

// ---- save checks -----------------------------------------------------------------------------

TEST(RsAppSettingChecks, FirstMissingPropertyInTableOrder) {
    namespace s = zeri::rs::app;
    struct Case {
        const s::Section& section;
        const char* body;
        std::optional<std::string_view> missing;
    };
    // A value of the wrong type is reported as missing, and so is the first property when the body
    // is no object. A stream_timeout must be an unsigned integer: 0 and 18446744073709551615 pass,
    // but one more no longer fits 64 bits and fails like 10.0 or 1e3. For snapshots,
    // max_storage_minute_time is required only when strategy is exactly "Timestamp"; with
    // "Interval" even -3 is not looked at.
    const Case cases[] = {
        {s::kInput, "[]", "the property gop is missing"},
        {s::kInput, R"("gop")", "the property gop is missing"},
        {s::kInput, "5", "the property gop is missing"},
        {s::kInput, R"({"gop":"true","stream_timeout":1})", "the property gop is missing"},
        {s::kInput, R"({"gop":true})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":true,"stream_timeout":10.0})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":true,"stream_timeout":-1})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":true,"stream_timeout":1e3})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":true,"stream_timeout":"10"})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":true,"stream_timeout":null})", "the property stream_timeout is missing"},
        {s::kInput, R"({"gop":false,"stream_timeout":0})", std::nullopt},
        {s::kInput, R"({"gop":false,"stream_timeout":18446744073709551615})", std::nullopt},
        {s::kInput, R"({"gop":false,"stream_timeout":18446744073709551616})", "the property stream_timeout is missing"},
        {s::kPlayback, "{}", "the property 'cdn_origin' is missing"},
        {s::kPlayback, R"({"cdn_origin":true})", "the property 'cross_domain' is missing"},
        {s::kPlayback,
         R"({"cdn_origin":true,"cross_domain":true,"token_protect":false,"protocol_rtmp":true,"protocol_rtsp":true,)"
         R"("protocol_flv":true,"protocol_hls":true,"protocol_webrtc":true,"fmp4_merge":true})",
         "the property 'max_segment_duration' is missing"},
        {s::kPlayback,
         R"({"cdn_origin":true,"cross_domain":true,"token_protect":false,"protocol_rtmp":true,"protocol_rtsp":true,)"
         R"("protocol_flv":true,"protocol_hls":true,"protocol_webrtc":true,"max_segment_duration":5,"fmp4_merge":true,)"
         R"("shared_key":"","white_ip_list":"","black_ip_list":""})",
         "the property 'callback_url' is missing"},
        {s::kRecord, R"({"enable":true,"fmp4":true,"max_segment_duration":1,"path":"p"})",
         "the property 'max_days' is missing"},
        {s::kRecord, R"({"enable":true,"fmp4":true,"max_segment_duration":1,"max_days":2,"path":7})",
         "the property 'path' is missing"},
        {s::kNvr, R"({"enable":1,"time_window":1})", "the property 'enable' is missing"},
        {s::kNvr, R"({"enable":true,"time_window":true})", "the property 'time_window' is missing"},
        {s::kTranscode, R"({"enable":true,"video":{"codec":"h264"}})", "the property of the audio's codec is missing"},
        {s::kTranscode, R"({"enable":true,"audio":"aac","video":{"codec":"h264"}})",
         "the property of the audio's codec is missing"},
        {s::kTranscode, R"({"enable":true,"audio":{"codec":5},"video":{"codec":"h264"}})",
         "the property of the audio's codec is missing"},
        {s::kTranscode, R"({"enable":true,"audio":{"codec":"aac"},"video":[]})",
         "the property of the video's codec is missing"},
        {s::kTranscode, R"({"enable":true,"audio":{"codec":""},"video":{"codec":""},"codec":1})", std::nullopt},
        {s::kSnapshot, R"({"enable":true})", "the property of the path is missing"},
        {s::kSnapshot, R"({"enable":true,"path":"","max_segment_duration":1})",
         "the property of the strategy is missing"},
        {s::kSnapshot, R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"Timestamp"})",
         "the property of the max_storage_minute_time is missing"},
        {s::kSnapshot,
         R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"Timestamp","max_storage_minute_time":"30"})",
         "the property of the max_storage_minute_time is missing"},
        {s::kSnapshot, R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"timestamp"})", std::nullopt},
        {s::kSnapshot,
         R"({"enable":true,"path":"","max_segment_duration":1,"strategy":"Interval","max_storage_minute_time":-3})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto body = boost::json::parse(c.body);
        // Where several properties are absent, the section's own order picks the one reported, not
        // the order in the body. The section's word is printed too, since the body alone does not
        // tell which table was used.
        EXPECT_EQ(s::first_missing(body, c.section), c.missing) << c.section.word << " " << c.body;
    }
}

TEST(RsAppAdd, SourceTypesAfterFullUpperCasing) {
    struct Case {
        const char* type;
        bool ok;
    };
    const Case cases[] = {
        {"rtmp_push", true},      {"Mpegts_Over_Udp", true}, {"HLS", true},       {"edge", true},
        {"f\xC4\xB1le", true},    // dotless i upper-cases to I
        {"\xEF\xAC\x81le", true},  // the "fi" ligature upper-cases to FI
        {"RTP_OVER_UDP", false},  {"rtp_over_udp", false},   {"HLS ", false},     {"", false},
        {"HLS_PULL", false},      {"WEB RTC", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zeri::rs::app::is_supported_source_type(c.type), c.ok) << c.type;
}

// ---- application lookup ----------------------------------------------------------------------

using Lookup = std::expected<boost::json::object, std::string>;

// Runs the lookup coroutine to its end on the calling thread. The context is a local declared
// ahead of the io_context, so it is still alive whenever the coroutine reads it.
Lookup lookup(const std::string& root, std::string name) {
    const zeri::core::Context context{.config_root = root};
    asio::io_context io;
    auto result = asio::co_spawn(io, zeri::rs::app::get_app_info(context, std::move(name)), asio::use_future);
    // The spawned coroutine makes progress only inside run(). Without this call, get() below would
    // wait for ever.
    io.run();
    return result.get();
}

class RsAppLookup : public zeri::logger::testing::LogDirTest {
protected:
    void SetUp() override {
        // Overriding SetUp hides the base version, so it has to be called by hand, and before the
        // log is opened in the directory.
        LogDirTest::SetUp();
        // The tests look for the INFO line announcing each request, so a stricter level would make
        // them fail.
        zeri::logger::init_log("info", logs());
    }
    // The slash belongs to the root: the lookup puts "v1/cs/..." straight behind it, as the logged
    // address shows.
    std::string root() const { return cs_.base_url() + "/"; }
    // Lines of the lookup's target, without the time.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& l : zeri::logger::testing::lines_of(access())) {
            auto at = l.find(" - zeri::rs::app::common - ");
            if (at == std::string::npos) continue;
            // The search starts one place before the target's own separator, so it finds the one
            // in front of the level. In "T - INFO - zeri::rs::app::common - x", at is 8 and
            // level_end is 1, and the text kept starts at 4 with "INFO". Starting from at itself
            // would match the same separator again and lose the level.
            auto level_end = l.rfind(" - ", at - 1);
            out.push_back(l.substr(level_end + 3));
        }
        return out;
    }
    FakeEngine cs_;  // stands in for the configuration server
};

TEST_F(RsAppLookup, DocumentWithNameSetInPlaceOrAppended) {
    struct Case {
        const char* body;
        const char* doc;
    };
    // The name asked for wins over the one received. An existing name member is overwritten where
    // it stands, otherwise the name is added last. Absent data, null data and a null body all
    // count as an empty document, not as a failure.
    const Case cases[] = {
        {R"({"code":200,"data":{"app_type":"live","name":"old","created":"x"}})",
         R"({"app_type":"live","name":"my app","created":"x"})"},
        {R"({"code":200,"data":{"source_type":"RTMP_PUSH","ingest":{"gop":true}}})",
         R"({"source_type":"RTMP_PUSH","ingest":{"gop":true},"name":"my app"})"},
        {R"({"code":200})", R"({"name":"my app"})"},
        {R"({"code":200,"data":null})", R"({"name":"my app"})"},
        {"null", R"({"name":"my app"})"},
    };
    for (const auto& c : cases) {
        cs_.on("GET", "/v1/cs/apps/my%20app", FakeReply{.body = c.body});
        auto r = lookup(root(), "my app");
        // The streamed r.error() is evaluated only when the assertion fails, which is when an
        // error exists; reading it on a result with a value would be undefined.
        ASSERT_TRUE(r.has_value()) << c.body << " " << r.error();
        EXPECT_EQ(boost::json::serialize(*r), c.doc) << c.body;
    }
    auto reqs = cs_.requests();
    // One request per row means that nothing is answered from an earlier lookup or asked twice. It
    // is an ASSERT because reqs[0] is read next.
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/cs/apps/my%20app");
    EXPECT_EQ(reqs[0].header("Content-type").value_or(""), "application/json");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(lines()[0], "INFO - zeri::rs::app::common - send request to Orvane Config Server : get " + root() +
                              "v1/cs/apps/my%20app");
}

TEST_F(RsAppLookup, FailuresGiveTheirTexts) {
    struct Case {
        FakeReply reply;
        const char* error;
    };
    // Only a 404 has a text of its own, and that text is fixed, not copied from the server's
    // message. Data that is present but not an object fails, and so does a body of [], unlike the
    // null cases of the test above.
    const Case cases[] = {
        {{.status = 404, .body = R"({"code":404,"message":"Application is not exist!"})"}, "the app is not exist"},
        {{.status = 500, .body = R"({"code":500,"message":"internal error"})"}, "internal error"},
        {{.status = 401, .body = ""}, "internal error"},
        {{.status = 200, .body = "not json"}, "internal error"},
        {{.status = 200, .body = ""}, "internal error"},
        {{.status = 200, .body = R"({"code":200,"data":[1]})"}, "internal error"},
        {{.status = 200, .body = R"({"code":200,"data":"x"})"}, "internal error"},
        {{.status = 200, .body = "[]"}, "internal error"},
        {{.close_without_answer = true}, "internal error"},
    };
    for (const auto& c : cases) {
        cs_.on("GET", "/v1/cs/apps/app1", c.reply);
        auto r = lookup(root(), "app1");
        ASSERT_FALSE(r.has_value()) << c.reply.body;
        EXPECT_EQ(r.error(), c.error) << c.reply.body;
    }
    // The log gathers the lines of all rows, so the checks search it and do not rely on positions.
    auto log = lines();
    EXPECT_NE(std::ranges::find(log, R"(WARN - zeri::rs::app::common - response from Orvane Config Server, status code = 404, body = {"code":404,"message":"Application is not exist!"})"),
              log.end());
    // Only the start of the line is compared, because what follows the colon is the text of the
    // particular network error.
    EXPECT_NE(std::ranges::find_if(log, [](const std::string& l) {
                  return l.starts_with("ERROR - zeri::rs::app::common - http request to Orvane Config Server meet exception : ");
              }),
              log.end());
}

TEST_F(RsAppLookup, NamesThatCanBeNoApplicationAreNotSent) {
    // None of these names can stand as one plain path segment: they are empty, dot segments, or
    // hold a slash or a line break. The caller gets the same text as for an application the server
    // does not know.
    for (const char* name : {"", "..", ".", "a/b", "../x", "a\nb"}) {
        auto r = lookup(root(), name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "the app is not exist") << name;
    }
    // The right error text alone could also come from a 404, so the count proves that the names
    // were turned down before sending.
    EXPECT_EQ(cs_.request_count(), 0u);

    // everything else is encoded into one path segment
    cs_.set_default(FakeReply{.body = R"({"code":200,"data":{}})"});
    ASSERT_TRUE(lookup(root(), "a&b#c?d%e f").has_value());
    ASSERT_EQ(cs_.request_count(), 1u);
    // The percent sign is encoded as well, so "%e" travels as "%25e" and cannot be read as the
    // start of an escape.
    EXPECT_EQ(cs_.requests()[0].target, "/v1/cs/apps/a%26b%23c%3Fd%25e%20f");
}

TEST_F(RsAppLookup, ServerDownIsInternalError) {
    // The test relies on nothing listening on port 1 of the local machine, so that the connection
    // fails.
    const std::string root = "http://127.0.0.1:1/";
    auto r = lookup(root, "app1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "internal error");
    auto log = lines();
    // One line announces the request and one reports the failure. The size is asserted first
    // because log[1] is read below.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("ERROR - zeri::rs::app::common - http request to Orvane Config Server meet exception : "))
        << log[1];
}

// ---- handlers against a stand-in configuration server ----------------------------------------

zeri::net::Request request(std::string_view raw_name, std::string body) {
    zeri::net::Request req;
    req.method = zeri::net::POST;
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    // The name goes in as it stands in the path, still escaped; decoding it is left to the
    // handler.
    req.params["app_name"] = std::string(raw_name);
    return req;
}

// Takes a callable that starts the handler and drives the resulting coroutine to its end. Callers
// keep the request in a local that outlives this call, so a handler may refer to it throughout.
template <class F>
zeri::net::Response run(F start) {
    asio::io_context io;
    auto result = asio::co_spawn(io, start(), asio::use_future);
    io.run();
    return result.get();
}

class RsAppHandlers : public ::testing::Test {
protected:
    std::string root() const { return cs_.base_url() + "/"; }
    // The request as the REST server's application hands it on, its configuration server being cs_.
    zeri::net::Request to_cs(zeri::net::Request req) const {
        // The request carries a plain pointer into the fixture, so it must not be used after the
        // test ends.
        req.context = &context_;
        return req;
    }
    FakeEngine cs_;  // stands in for the configuration server
    // Has to stay below cs_: members are initialised in order of declaration, and root() asks cs_
    // for its address.
    const zeri::core::Context context_{.config_root = root()};
};

TEST_F(RsAppHandlers, SaveSendsTheBodyCompactInReceivedOrder) {
    namespace s = zeri::rs::app;
    cs_.on("POST", "/v1/cs/apps/my%20app%26x%23y/input/setting", FakeReply{.body = ""});
    // The name is decoded once and then encoded as a segment: "my%20app&x%23y" becomes "my
    // app&x#y" and leaves as "my%20app%26x%23y". Forwarding it as it came would leave the & bare,
    // and encoding without decoding would turn %20 into %2520.
    auto req = to_cs(request("my%20app&x%23y", " { \"z\" : [1, 2.50, \"\\u00e9\", {\"b\":1,\"a\":null}],\n"
                                                "  \"stream_timeout\": 0, \"gop\" : false } "));
    auto r = run([&] { return s::save(req, s::kInput); });
    EXPECT_EQ(r.status, 200u);
    // The server's body was empty, yet the save succeeds: for a save the status 200 is enough.
    EXPECT_EQ(r.body, R"({"code":200,"message":"save app input setting success"})");
    auto reqs = cs_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/cs/apps/my%20app%26x%23y/input/setting");
    EXPECT_EQ(reqs[0].header("Content-type").value_or(""), "application/json");
    EXPECT_EQ(reqs[0].body, "{\"z\":[1,2.5,\"\xC3\xA9\",{\"b\":1,\"a\":null}],\"stream_timeout\":0,\"gop\":false}");
}

TEST_F(RsAppHandlers, CreateForwardsTheDocumentUnchanged) {
    cs_.on("POST", "/v1/cs/app", FakeReply{.status = 404, .body = "no"});
    // The lower-case source_type passes the check and is also forwarded in lower case;
    // upper-casing serves the comparison only. The numeric app_type and the extra member go
    // through untouched.
    auto req = to_cs(request("", R"({"source_type":"rtmp_push", "app_name":"x","app_type":5,"more":{"k":[]}})"));
    auto r = run([&] { return zeri::rs::app::add_app(req); });
    // Creating has no text for a 404, so the server's 404 reaches the client as a 500 with the
    // failed text.
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"code":500,"message":"add application failed,internal error"})");
    ASSERT_EQ(cs_.request_count(), 1u);
    EXPECT_EQ(cs_.requests()[0].body, R"({"source_type":"rtmp_push","app_name":"x","app_type":5,"more":{"k":[]}})");
}

TEST_F(RsAppHandlers, ReadOfA200ThatIsNoJson) {
    namespace s = zeri::rs::app;
    // The same empty 200 that is enough for a save fails a read, because a read has to return data
    // from the body.
    cs_.on("GET", "/v1/cs/apps/app1/nvr/setting", FakeReply{.body = ""});
    auto req = to_cs(request("app1", ""));
    auto r = run([&] { return s::get(req, s::kNvr); });
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"code":500,"message":"get app nvr setting failed"})");
    ASSERT_EQ(cs_.request_count(), 1u);
    EXPECT_EQ(cs_.requests()[0].header("Content-type").value_or(""), "application/json");
    EXPECT_EQ(cs_.requests()[0].body, "");
}

TEST_F(RsAppHandlers, SilentServerIsANetworkExceptionAfterTheDeadline) {
    namespace s = zeri::rs::app;
    // The product gives the configuration server seven seconds; the test's context gives it less.
    static_assert(zeri::core::Periods{}.relay_deadline_config == std::chrono::seconds(7));
    // The two times lie far apart, so a slow machine does not blur which of them ended the wait.
    constexpr auto kDeadline = std::chrono::milliseconds(400);
    constexpr auto kPeerLate = std::chrono::seconds(30);
    cs_.on("POST", "/v1/cs/apps/app1/nvr/setting", FakeReply{.delay = kPeerLate});
    // A copy, because context_ is const and the deadline has to change.
    zeri::core::Context context = context_;
    context.periods.relay_deadline_config = kDeadline;
    auto req = request("app1", R"({"enable":true,"time_window":1})");
    // Set by hand, since to_cs would point the request at context_, which keeps the default
    // deadline.
    req.context = &context;
    // The steady clock is not moved by changes to the system time, so the measured span can be
    // compared with the deadline.
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&] { return s::save(req, s::kNvr); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 500u);
    // A server that stays silent gives the client the same reply as one that cannot be reached.
    EXPECT_EQ(r.body, R"({"code":500,"message":"network exception"})");
    // the deadline ended it: not before it ran out, and long before the server would have answered
    EXPECT_GE(took, kDeadline);
    EXPECT_LT(took, kPeerLate);
}

}  // namespace app_common_test
