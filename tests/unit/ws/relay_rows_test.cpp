// The console's forwarder against a scripted REST peer: the reply-kind matrix, what goes out
// (URL encoding, headers, body, query rebuild), deadlines and bodies that break off.
#include "ws/relay_rows.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logger/log.h"
#include "support/fake_engine.h"
#include "support/process.h"
#include "support/relay_run.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace relay_rows_test {

namespace asio = boost::asio;
namespace fw = zeri::ws;
using zeri::net::Request;
using zeri::net::Response;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

// Runs `route` with `root` as the REST server of the request's context.
Response run_at(std::string root, const fw::Route& route, Request& req) {
    return zeri::test::run_relay(fw::kRest, route, req, std::move(root));
}

// The root ends in a slash and the patterns begin with one, yet the peer sees a single slash, as
// the targets checked below show.
Response run(const fw::Route& route, Request& req, const FakeEngine& peer) {
    return run_at(peer.base_url() + "/", route, req);
}

// Stands in for the router: path values are passed in params just as they would stand in the URL,
// still encoded. The context is not set here.
Request request(zeri::net::Method method, std::string path, std::map<std::string, std::string, std::less<>> params = {},
                std::string query = "", std::string body = "") {
    Request req;
    req.method = method;
    req.path = std::move(path);
    req.query = std::move(query);
    req.params = std::move(params);
    req.body = std::move(body);
    return req;
}

constexpr auto msg = zeri::test::message;

// A port on which nothing listens any more.
std::uint16_t closed_port() {
    FakeEngine gone;
    // The number is read before the local engine is destroyed, so it outlives the listener.
    return gone.port();
}

// ok answers a success, not_json a 200 whose body does not parse, and failed the other refusals by
// the peer. not_found and conflict make a row pass on 404 and 409 with its own text.
constexpr fw::Texts kTexts{
    .ok = "done",
    .not_json = "get thing failed",
    .failed = "get thing failed,internal error",
    .not_found = "the thing is not exist",
    .conflict = "duplicated thing",
};
// Without not_found and conflict, a 404 or 409 from the peer becomes a 500 with the failed text.
constexpr fw::Texts kBare{.ok = "done", .not_json = "short", .failed = "long,internal error"};

// The shaping function of the Own row receives the parsed body and builds the whole reply. A list
// that is missing or no array counts as 0.
Response shape_count(boost::json::value body, const Request&, const fw::Texts&) {
    auto list = fw::member(body, "list");
    return zeri::net::reply_json(200, {{"code", 200}, {"n", list.is_array() ? list.as_array().size() : 0}});
}

// With the 200 body skipped, the status alone decides, so a body that is not JSON or breaks off
// still gives "done".
const fw::Route kAction{.method = zeri::net::DELETE, .pattern = "/v1/things/{name}", .kind = fw::Kind::Action,
                        .ok_body = zeri::relay::OkBody::Skipped, .texts = kTexts, .log_target = "zeri::ws::test"};
// This row leaves ok_body at its default and reads the body before it answers. A body that breaks
// off is therefore a network exception here, although the status was 200.
const fw::Route kActionBodyFirst{.method = zeri::net::POST, .pattern = "/v1/things/{name}",
                                 .kind = fw::Kind::Action, .texts = kBare, .log_target = "zeri::ws::test"};
const fw::Route kData{.pattern = "/v1/things/{name}", .kind = fw::Kind::Data, .texts = kTexts};
const fw::Route kDataBare{.pattern = "/v1/things/{name}", .kind = fw::Kind::Data, .texts = kBare};
const fw::Route kList{.pattern = "/v1/things/{name}", .kind = fw::Kind::List, .texts = kBare};
const fw::Route kWhole{.pattern = "/v1/things/{name}", .kind = fw::Kind::Whole, .texts = kTexts};
const fw::Route kOwn{.pattern = "/v1/things/{name}", .kind = fw::Kind::Own, .texts = kBare, .shape = shape_count};

TEST(ConsoleForward, ReplyKindMatrix) {
    struct Case {
        const char* name;
        const fw::Route* route;
        FakeReply rest;
        unsigned status;
        std::string body;
    };
    // The keys are deliberately out of alphabetical order, z before a and y before b, so that a
    // relay that sorted them would show. One body carries both data and list, and each row picks
    // its part.
    const std::string obj = R"({"code":200,"data":{"z":1,"a":[2,{"y":null,"b":"c"}]},"list":[1,2,3]})";
    // A 200 can still carry a failure: for the relaying kinds a numeric code other than 200 in the
    // body gives a 500 with the failed text, even if that code is 404. The text "500" is no number
    // and does not count. A missing member, or a root that is no object, gives null and not an
    // error. Bodies are parsed and written anew, so whitespace goes while the order of keys stays.
    const Case cases[] = {
        // action, status first: the body of a 200 is not used, 404 and 409 kept with our texts
        {"action 200 json", &kAction, {.body = obj}, 200, msg(200, "done")},
        {"action 200 not json", &kAction, {.body = "ok"}, 200, msg(200, "done")},
        {"action 200 code 500", &kAction, {.body = R"({"code":500})"}, 200, msg(200, "done")},
        {"action 200 body breaks off", &kAction, {.body = "{\"code\":200}", .break_body = true}, 200,
         msg(200, "done")},
        {"action 404", &kAction, {.status = 404, .body = "gone"}, 404, msg(404, "the thing is not exist")},
        {"action 409", &kAction, {.status = 409}, 409, msg(409, "duplicated thing")},
        {"action 400", &kAction, {.status = 400}, 500, msg(500, "get thing failed,internal error")},
        {"action 401", &kAction, {.status = 401}, 500, msg(500, "get thing failed,internal error")},
        {"action 503", &kAction, {.status = 503}, 500, msg(500, "get thing failed,internal error")},
        {"action no answer", &kAction, {.close_without_answer = true}, 500, msg(500, "network exception")},
        // action, body first, without 404/409 texts
        {"body-first 200", &kActionBodyFirst, {.body = ""}, 200, msg(200, "done")},
        {"body-first 200 body breaks off", &kActionBodyFirst, {.body = "{\"a\":1}", .break_body = true}, 500,
         msg(500, "network exception")},
        {"body-first 404", &kActionBodyFirst, {.status = 404}, 500, msg(500, "long,internal error")},
        {"body-first 409", &kActionBodyFirst, {.status = 409}, 500, msg(500, "long,internal error")},
        // data relay
        {"data object", &kData, {.body = obj}, 200, R"({"code":200,"data":{"z":1,"a":[2,{"y":null,"b":"c"}]}})"},
        {"data chunked", &kData, {.body = obj, .chunked = true}, 200,
         R"({"code":200,"data":{"z":1,"a":[2,{"y":null,"b":"c"}]}})"},
        {"data missing", &kData, {.body = R"({"code":200})"}, 200, R"({"code":200,"data":null})"},
        {"data of array", &kData, {.body = "[1]"}, 200, R"({"code":200,"data":null})"},
        {"data of text", &kData, {.body = R"("x")"}, 200, R"({"code":200,"data":null})"},
        {"data of empty object", &kData, {.body = " {} "}, 200, R"({"code":200,"data":null})"},
        {"data not json", &kData, {.body = "ok"}, 500, msg(500, "get thing failed")},
        {"data empty body", &kData, {.body = ""}, 500, msg(500, "get thing failed")},
        {"data trailing text", &kData, {.body = "{} x"}, 500, msg(500, "get thing failed")},
        {"data failure code", &kData, {.body = R"({"code":500,"message":"get event list failed"})"}, 500,
         msg(500, "get thing failed,internal error")},
        {"data failure code text", &kData, {.body = R"({"code":"500","data":1})"}, 200,
         R"({"code":200,"data":1})"},
        {"data 404 kept", &kData, {.status = 404}, 404, msg(404, "the thing is not exist")},
        {"data 404 not kept", &kDataBare, {.status = 404}, 500, msg(500, "long,internal error")},
        {"data 409 kept", &kData, {.status = 409}, 409, msg(409, "duplicated thing")},
        {"data 500", &kData, {.status = 500, .body = "{}"}, 500, msg(500, "get thing failed,internal error")},
        {"data body breaks off", &kData, {.body = obj, .break_body = true}, 500, msg(500, "network exception")},
        // list relay, whole relay, own shape
        {"list", &kList, {.body = obj}, 200, R"({"code":200,"list":[1,2,3]})"},
        {"list missing", &kList, {.body = "{}"}, 200, R"({"code":200,"list":null})"},
        {"list not json", &kList, {.body = "<html>"}, 500, msg(500, "short")},
        {"whole", &kWhole, {.body = R"({ "code" : 200, "report" : {"b":1,"a":2} })"}, 200,
         R"({"code":200,"report":{"b":1,"a":2}})"},
        {"whole array", &kWhole, {.body = "[3,2]"}, 200, "[3,2]"},
        {"whole not json", &kWhole, {.body = "nope"}, 500, msg(500, "get thing failed")},
        {"whole failure code", &kWhole, {.body = R"({"code":404})"}, 500, msg(500, "get thing failed,internal error")},
        {"own", &kOwn, {.body = obj}, 200, R"({"code":200,"n":3})"},
        {"own not json", &kOwn, {.body = ""}, 500, msg(500, "short")},
    };
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one peer serves the whole table. Its default reply is replaced before each case, so
        // no case depends on the one before.
        peer.set_default(c.rest);
        auto req = request(c.route->method, "/v1/things/t1", {{"name", "t1"}}, "", "{}");
        auto reply = run(*c.route, req, peer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // The type holds for failures as well, even where the peer sent plain text or nothing. No
        // row in this table sets a cache rule, so that header must be absent.
        EXPECT_EQ(reply.headers.get("content-type"), "application/json");
        EXPECT_FALSE(reply.headers.get("Cache-Control"));
    }
}

TEST(ConsoleForward, NoPeerGivesNetworkExceptionAndOneErrorLine) {
    zeri::test::TempDir dir;
    zeri::logger::init_log("info", dir.path());
    // Ends logging on each way out of the test, a failed assertion included. It is declared after
    // dir and so destroyed before it, which closes the log before its directory goes.
    struct LogOff {
        ~LogOff() { zeri::logger::shutdown_log(); }
    } log_off;

    const auto port = closed_port();
    // The request carries the name that the row's pattern needs; the log line below shows the URL
    // built from it.
    auto req = request(zeri::net::DELETE, "/v1/things/t1", {{"name", "t1"}});
    auto reply = run_at(fmt::format("http://127.0.0.1:{}/", port), kAction, req);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, msg(500, "network exception"));

    // and a 404 that is kept still logs its status and body
    FakeEngine peer;
    peer.set_default(FakeReply{.status = 404, .body = "no such thing"});
    auto req2 = request(zeri::net::DELETE, "/v1/things/t2", {{"name", "t2"}});
    EXPECT_EQ(run(kAction, req2, peer).status, 404u);

    // The log is read while logging is still on, so the lines must have reached the file without
    // the shutdown.
    const std::string access = dir.read("zeri-access.log");
    // The line gives the method in lower case and the full URL with the name filled in. It is
    // written although nothing listens at that port.
    EXPECT_NE(access.find(fmt::format(
                  " - INFO - zeri::ws::test - send request to Orvane Rest Server : delete http://127.0.0.1:{}/v1/things/t1\n",
                  port)),
              std::string::npos)
        << access;
    // Only the fixed start of the line is compared, because the text of the exception depends on
    // the system.
    EXPECT_NE(access.find(" - ERROR - zeri::ws::test - http request to Orvane Rest Server meet exception : "),
              std::string::npos)
        << access;
    // The browser gets the row's own text for a 404, so the peer's body is found only in this
    // line.
    EXPECT_NE(access.find(" - WARN - zeri::ws::test - response from Orvane Rest Server, status code = 404, body = no "
                          "such thing\n"),
              std::string::npos)
        << access;
    EXPECT_EQ(access.find("WARN - zeri::ws::test - response from Orvane Rest Server, status code = 200"),
              std::string::npos);
}

TEST(ConsoleForward, PathValuesAreEncodedAndDotSegmentsRefused) {
    // Both placeholders are filled by name from the request's params. The request's own path, "/x"
    // below, never reaches the peer.
    const fw::Route two{.method = zeri::net::PUT,
                        .pattern = "/v1/apps/{app_name}/streams/{stream_name}/stop",
                        .texts = kBare};
    struct Case {
        const char* app_raw;  // as the router hands the segment over: not decoded
        const char* stream_raw;
        const char* sent;     // target at the peer; nullptr: refused, nothing sent
    };
    // Values are decoded and then encoded again byte by byte: "a%20b" comes out the same and not
    // as "a%2520b", and %FF survives although it is no valid UTF-8. A plus in a path is a plain
    // character and becomes %2B. An encoded slash stays encoded, so a value cannot add a segment.
    // Dot segments are judged after decoding, which is why "%2E%2E" is refused like "..", while
    // "..." and "a.b" pass.
    const Case cases[] = {
        {"live", "cam1", "/v1/apps/live/streams/cam1/stop"},
        {"a%2Fb", "c", "/v1/apps/a%2Fb/streams/c/stop"},
        {"a%20b", "x+y", "/v1/apps/a%20b/streams/x%2By/stop"},
        {"q%3Fx", "h%23y", "/v1/apps/q%3Fx/streams/h%23y/stop"},
        {"%C3%A9", "%FF", "/v1/apps/%C3%A9/streams/%FF/stop"},
        {"...", "a.b", "/v1/apps/.../streams/a.b/stop"},
        {"..", "cam1", nullptr},
        {"live", ".", nullptr},
        {"%2E%2E", "cam1", nullptr},
        {"live", "%2e", nullptr},
    };
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app_raw) + " " + c.stream_raw);
        // The peer is shared, so the count must start at zero for each case to speak for that case
        // alone.
        peer.clear_requests();
        auto req = request(zeri::net::PUT, "/x", {{"app_name", c.app_raw}, {"stream_name", c.stream_raw}});
        auto reply = run(two, req, peer);
        if (!c.sent) {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, msg(400, "invalid request!"));
            // The refusal has to come before the sending: a dot segment that got out could be
            // resolved to another path of the REST server.
            EXPECT_EQ(peer.request_count(), 0u);
            continue;
        }
        EXPECT_EQ(reply.status, 200u);
        // Stops the test before the first request is read from what might be an empty list.
        ASSERT_EQ(peer.request_count(), 1u);
        EXPECT_EQ(peer.requests()[0].target, c.sent);
    }
}

TEST(ConsoleForward, HeadersAndBodiesGoOutAsTheRowSays) {
    // The three rows differ in where the outgoing body comes from: nowhere, a constant in the row,
    // or the browser's own body after parsing.
    const fw::Route get{.pattern = "/v1/things", .kind = fw::Kind::Data, .texts = kBare};
    const fw::Route fixed{.method = zeri::net::PUT, .pattern = "/v1/server/restart", .texts = kBare,
                          .body = fw::Body::Fixed, .fixed_body = R"({"value":true})"};
    const fw::Route checked{.method = zeri::net::POST, .pattern = "/v1/things", .texts = kBare,
                            .body = fw::Body::Checked, .cache = zeri::relay::Cache::NoStore};
    FakeEngine peer;
    // One reply serves all three rows: the data row needs the JSON object, the other two answer
    // with their ok text.
    peer.set_default(FakeReply{.body = R"({"code":200,"data":{}})"});

    // This row names no query keys and no body, so both are dropped and the peer sees the bare
    // path with an empty body.
    auto g = request(zeri::net::GET, "/v1/things", {}, "ignored=1", "ignored body");
    EXPECT_EQ(run(get, g, peer).status, 200u);
    auto f = request(zeri::net::PUT, "/v1/server/restart", {}, "", "browser body");
    EXPECT_EQ(run(fixed, f, peer).body, msg(200, "done"));
    auto c = request(zeri::net::POST, "/v1/things", {}, "",
                     "  {\"z\" : 1,\n \"a\":{\"y\": [ 1 , 2.5, \"\\u00e9\" ], \"b\":null},  \"m\":true } \n");
    auto saved = run(checked, c, peer);
    EXPECT_EQ(saved.body, msg(200, "done"));
    // The header comes from the row's cache setting and is on the reply to the browser, not on the
    // request to the peer.
    EXPECT_EQ(saved.headers.get("Cache-Control"), "no-store");

    // The three exchanges ran one after another, so the requests stand in the order of the calls.
    auto got = peer.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].target, "/v1/things");
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[1].method, "PUT");
    EXPECT_EQ(got[1].body, R"({"value":true})");
    EXPECT_EQ(got[2].method, "POST");
    EXPECT_EQ(got[2].body, R"({"z":1,"a":{"y":[1,2.5,"é"],"b":null},"m":true})");
    for (const auto& r : got) {
        EXPECT_EQ(r.header("Content-type"), "application/json");
        EXPECT_EQ(r.header("Connection"), "close");
        auto names = r.header_names();
        // The search compares the exact spelling. With another letter case ct would be the end
        // iterator, and the order check below would fail.
        auto ct = std::find(names.begin(), names.end(), "Content-type");
        auto conn = std::find(names.begin(), names.end(), "Connection");
        EXPECT_LT(ct, conn);
    }
}

// A row's check returns the text of the refusal, or nothing to let the body pass. The view refers
// to a string literal, so it stays valid after the return. Only the type is tested: an empty name
// passes, a number does not.
std::optional<std::string_view> needs_name(const boost::json::value& body) {
    const auto name = fw::member(body, "name");
    if (!name.is_string()) return "the property name is missing";
    return std::nullopt;
}

TEST(ConsoleForward, CheckedBodiesAreRefusedBeforeAnythingIsSent) {
    const fw::Route row{.method = zeri::net::POST, .pattern = "/v1/things", .texts = kBare,
                        .body = fw::Body::Checked, .check = needs_name};
    struct Case {
        std::string body;
        unsigned status;
        std::string reply;
    };
    // Parsing comes first, so empty, cut-off or trailing text gets the general refusal and
    // needs_name never sees it. "[]" is valid JSON and reaches the check, which finds no name in
    // it.
    const Case cases[] = {
        {"", 400, msg(400, "invalid request!")},
        {"   ", 400, msg(400, "invalid request!")},
        {"{", 400, msg(400, "invalid request!")},
        {R"({"name":"a"} x)", 400, msg(400, "invalid request!")},
        {"[]", 400, msg(400, "the property name is missing")},
        {R"({"name":1})", 400, msg(400, "the property name is missing")},
        {R"({"name":""})", 200, msg(200, "done")},
    };
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        peer.clear_requests();
        auto req = request(zeri::net::POST, "/v1/things", {}, "", c.body);
        auto reply = run(row, req, peer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        // A status of 200 is the only one in the table for which the peer may have been contacted.
        EXPECT_EQ(peer.request_count(), c.status == 200 ? 1u : 0u);
    }
}

TEST(ConsoleForward, QueryIsRebuiltInTheRowsOrder) {
    // The order here is the order in the outgoing query, whatever the browser's was. Required keys
    // must be present but may be empty. A NonEmpty key is dropped when empty, a Flag takes only
    // true or false, and an Always key is sent as "ip=" even when absent. A Local key is accepted
    // and not passed on, and unknown keys such as "other" are dropped.
    static constexpr fw::QueryKey keys[] = {
        {"category", fw::QueryRule::Required}, {"direction", fw::QueryRule::Required},
        {"date", fw::QueryRule::Required},     {"remote_host", fw::QueryRule::NonEmpty},
        {"only", fw::QueryRule::Flag},         {"ip", fw::QueryRule::Always},
        {"page", fw::QueryRule::Local},
    };
    // This order decides only which missing key is reported. It differs from the sending order on
    // purpose: for "category=c" alone the reply names date, although direction comes earlier in
    // keys.
    static constexpr std::string_view order[] = {"category", "date", "direction"};
    const fw::Route row{.pattern = "/v1/server/event", .kind = fw::Kind::List, .texts = kBare, .query = keys,
                        .required_order = order};
    struct Case {
        std::string query;
        unsigned status;
        // For a 200 this is the target the peer must see, otherwise the body of the reply.
        std::string sent_or_reply;
    };
    // Values are decoded and encoded again, and in a query a plus means a space: "x+y" goes out as
    // "x%20y", unlike in a path. An encoded "&" or "=" stays encoded and cannot start a new
    // parameter. A duplicate is refused even for page, which would not be sent at all. The
    // duplicate and flag refusals are plain text, the missing-key ones are JSON.
    const Case cases[] = {
        {"date=d&direction=in&category=c", 200, "/v1/server/event?category=c&direction=in&date=d&ip="},
        {"date=d&direction=in&category=c&remote_host=&only=false&ip=1.2.3.4&page=3&other=x", 200,
         "/v1/server/event?category=c&direction=in&date=d&only=false&ip=1.2.3.4"},
        {"category=a%26b%3Dc&direction=x+y&date=%2F..&remote_host=h%23&only=true", 200,
         "/v1/server/event?category=a%26b%3Dc&direction=x%20y&date=%2F..&remote_host=h%23&only=true&ip="},
        {"category=&direction=&date=", 200, "/v1/server/event?category=&direction=&date=&ip="},
        {"direction=in", 400, msg(400, "the query parameter category is missing")},
        {"category=c&direction=in", 400, msg(400, "the query parameter date is missing")},
        {"category=c", 400, msg(400, "the query parameter date is missing")},
        {"category=c&date=d", 400, msg(400, "the query parameter direction is missing")},
        {"category=c&date=d&direction=i&category=e", 400, "Query deserialize error: duplicate field `category`"},
        {"category=c&date=d&direction=i&page=1&page=2", 400, "Query deserialize error: duplicate field `page`"},
        {"category=c&date=d&direction=i&only=TRUE", 400,
         "Query deserialize error: invalid value for `only`: expected `true` or `false`"},
    };
    FakeEngine peer;
    // A list row needs a body that parses; the list itself plays no part here.
    peer.set_default(FakeReply{.body = R"({"list":[]})"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        peer.clear_requests();
        auto req = request(zeri::net::GET, "/v1/server/event", {}, c.query);
        auto reply = run(row, req, peer);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) {
            ASSERT_EQ(peer.request_count(), 1u);
            EXPECT_EQ(peer.requests()[0].target, c.sent_or_reply);
        } else {
            EXPECT_EQ(peer.request_count(), 0u);
            EXPECT_EQ(reply.body, c.sent_or_reply);
        }
    }
}

TEST(ConsoleForward, TheRestDeadlineCoversTheWholeExchange) {
    // The product gives the REST server eight seconds; the test's context gives it less.
    static_assert(zeri::core::Periods{}.relay_deadline_rest == std::chrono::seconds(8));
    // This delay is far beyond the shortened deadline and also serves as the upper bound, so a
    // relay that waited for the peer would fail the test.
    constexpr auto kPeerLate = std::chrono::seconds(30);
    FakeEngine peer;
    peer.on("GET", "/v1/things/slow", FakeReply{.body = "{}", .delay = kPeerLate});
    peer.on("GET", "/v1/things/quick", FakeReply{.body = "{}"});
    // The first exchange runs with the default periods. The deadline is changed later in this same
    // object, which the lambda below uses by reference, so the second exchange sees it.
    zeri::core::Context context{.rest_root = peer.base_url() + "/"};
    const auto exchange = [&](std::string name) {
        auto req = request(zeri::net::GET, "/v1/things/" + name, {{"name", name}});
        // The request holds a pointer to the context, so the context has to outlive the exchange.
        req.context = &context;
        const auto start = std::chrono::steady_clock::now();
        // Each exchange has its own io_context. run returns once the coroutine has finished, so
        // fut.get finds its result ready, and the time taken covers connecting, sending and
        // waiting.
        asio::io_context io;
        auto fut = asio::co_spawn(io, zeri::relay::run(fw::kRest, kData, req), asio::use_future);
        io.run();
        auto reply = fut.get();
        return std::make_pair(std::move(reply), std::chrono::steady_clock::now() - start);
    };
    // Short, yet ample for connecting and sending on this machine as it is now: many times what
    // a whole exchange with a prompt peer took.
    const auto [prompt, quick] = exchange("quick");
    ASSERT_EQ(prompt.status, 200u) << prompt.body;
    // A quick exchange of 5 ms gives 50 ms, so the floor of 400 ms applies. One of 60 ms gives 600
    // ms.
    const auto deadline = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(400), std::chrono::duration_cast<std::chrono::milliseconds>(quick * 10));
    // The deadline must stay under 15 seconds, or a reply cut off by the deadline could not be
    // told clearly from one given by the late peer.
    ASSERT_LT(deadline, kPeerLate / 2) << "a machine too slow for this test";
    // Set only now, since the quick exchange had to be measured before the value could be worked
    // out.
    context.periods.relay_deadline_rest = deadline;
    const auto [reply, took] = exchange("slow");
    // A deadline that runs out gives the browser the same reply as a refused connection.
    EXPECT_EQ(reply.body, msg(500, "network exception"));
    // the deadline ended it: not before it ran out, and long before the peer would have answered
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, kPeerLate);
    // The relay may give up before the peer has noted the request, so the count is polled. Exactly
    // one shows that the request did go out.
    EXPECT_TRUE(zeri::test::eventually([&] { return peer.requests_to("GET", "/v1/things/slow").size() == 1; }));
}

}  // namespace relay_rows_test
