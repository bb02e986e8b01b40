// Every forwarding route of the console's application, content-node and administration tables
// against a scripted REST peer: what goes out, and which reply each REST outcome gives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/router.h"
#include "support/fake_engine.h"
#include "ws/routes.h"
#include "support/orvane_fixture.h"

namespace console_routes_test {

namespace asio = boost::asio;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

// One peer for the whole binary, which every request's context names as the REST server.
FakeEngine& peer() {
    // Allocated once and never deleted, so the peer stays usable up to process exit whatever order
    // other statics are destroyed in. All tests here share it, so its default reply and its
    // request log carry over from one test to the next until someone resets them.
    static FakeEngine* p = new FakeEngine();
    return *p;
}

// The parts of a console reply that the tests compare, copied out so that nothing refers to the
// response once call() returns.
struct Outcome {
    // Holds 0 when the router found no handler, a value that cannot be mistaken for a real HTTP
    // status.
    unsigned status;
    std::string body;
    // Empty when the header is absent, which differs from a header that is present with an empty
    // value.
    std::optional<std::string> cache_control;
};

// Drives one route in-process: it builds the request by hand, looks up the handler and runs it to
// completion on a private event loop. The console's own listening side is not involved; the
// outbound request to the peer is the handler's doing. A target that matches no route is reported
// as status 0 instead of failing here, so the caller's status check shows it.
Outcome call(std::string method, std::string target, std::string body = "") {
    // Function-local statics are built on the first call and reused, so the route table is
    // assembled once and not once per row.
    static const zeri::net::Router router(zeri::ws::routes());
    // As the console's application hands it on: the routes that take the REST root from the
    // request find the peer there too.
    static const zeri::core::Context context{.rest_root = peer().base_url() + "/"};
    zeri::net::Request req;
    // The request keeps only the address, which is why the context is static: it has to outlive
    // the request and the coroutine that reads it.
    req.context = &context;
    // method_name and method are both derived from the same parameter, so it is copied here and
    // not moved; moving it would leave nothing for the conversion on the next line.
    req.method_name = method;
    req.method = zeri::net::method_from_text(method);
    req.target = std::move(target);
    // Has to run after target is set and before the lookup, because the router matches on req.path
    // and not on the raw target.
    zeri::net::split_target(req);
    req.body = std::move(body);
    // The lookup also receives req.params to fill, so the handler must be given this same request
    // object afterwards.
    const auto* h = router.find(req.method, req.path, req.params);
    if (!h) return {0, "no route", std::nullopt};
    asio::io_context io;
    // Only schedules the handler; no part of it runs until io.run(). The request is a local of
    // this function and stays alive until the result has been collected.
    auto fut = asio::co_spawn(io, (*h)(req), asio::use_future);
    // Runs the handler on this thread and returns when no work is left, so the future is ready by
    // then.
    io.run();
    // An exception thrown in the handler is rethrown here and fails the running test, so it does
    // not turn into a status code.
    auto r = fut.get();
    // Read while r is still alive; the value is copied into its own string on the next line, since
    // r goes away when the function returns.
    auto cc = r.headers.get("Cache-Control");
    return {r.status, r.body, cc ? std::optional<std::string>(std::string(*cc)) : std::nullopt};
}

// Builds the expected body from a code and a text. The rows pass it the same number as in their
// status column. Bodies are compared character for character, so the unusual spellings in some
// texts are part of the expectation: changing one in the handlers means changing it here too.
constexpr auto msg = zeri::test::message;

// One exchange from browser to console to REST peer and back. Rows are filled by position, so a
// new field belongs at the end with a default, as sent_body has; inserting one in the middle would
// shift the values of existing rows.
struct Row {
    const char* method;
    // A bare pointer, so the text behind it must outlive run_rows(). Literals do by nature;
    // computed targets need an owner elsewhere, as in the event test.
    const char* target;  // console path and query
    std::string body;    // browser body
    FakeReply rest;
    unsigned status;
    std::string reply;
    const char* sent;    // REST target; nullptr: nothing sent
    // Defaults to empty, and it is still compared. Rows that leave it out therefore assert that no
    // body went to the peer, even when the browser sent one.
    std::string sent_body = {};
};

// Plays the rows one after another against the shared peer. no_store applies to the whole table:
// each row, error replies included, must carry a Cache-Control header if it is true and must lack
// one if it is false. Routes that differ in this need separate tables.
void run_rows(const std::vector<Row>& rows, bool no_store) {
    auto& rest = peer();
    for (const auto& r : rows) {
        // The label names the route and the scripted status but not the scripted body, so rows
        // that differ only in body print the same label and are told apart by the expected values.
        SCOPED_TRACE(fmt::format("{} {} -> {}", r.method, r.target, r.rest.status));
        // Empties the log before each row, so that the requests read back below belong to this row
        // alone and not to an earlier row or test.
        rest.clear_requests();
        // Must be in place before call(), because the handler contacts the peer during that call.
        rest.set_default(r.rest);
        auto out = call(r.method, r.target, r.body);
        EXPECT_EQ(out.status, r.status);
        EXPECT_EQ(out.body, r.reply);
        // Only the presence of the header is checked; its value is not compared.
        EXPECT_EQ(out.cache_control.has_value(), no_store);
        auto got = rest.requests();
        // A null sent marks a request that the console must refuse by itself. The scripted reply
        // is often a success in such rows, so a handler that forwarded anyway would be caught by
        // this check as well as by the status.
        if (!r.sent) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // Guards the got[0] accesses below, and rules out a second request or a retry. Being an
        // ASSERT, it leaves run_rows() on failure, so the remaining rows of the table are not
        // played.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, r.method);
        // Compared in its encoded form, so a path such as a%2Fb has to reach the peer still
        // escaped and not as an extra path segment.
        EXPECT_EQ(got[0].target, r.sent);
        EXPECT_EQ(got[0].body, r.sent_body);
    }
}

// Carries both a data and a list member, so the same reply suits handlers that pick either one,
// and a handler that passes on too much is noticed. The member b stands before a to show that
// order is kept and not sorted. It must be defined before kOk, which copies it during
// initialisation.
const std::string kData = R"({"code":200,"data":{"b":1,"a":[true,null]},"list":[{"x":1}]})";
// Leaves the status at the default of FakeReply, which the rows expecting 200 depend on being a
// success.
const FakeReply kOk{.body = kData};
// A successful status with a body that does not parse. It separates handlers that read the peer's
// body, which must answer 500, from those that look at the status alone, which still answer 200.
const FakeReply kNotJson{.body = "ok"};

// Covers adding, deleting, listing and querying applications. The status mapping depends on the
// route: 409 has its own reply when adding while 404 becomes 500, and for deletion it is the other
// way round.
TEST(ConsoleRoutes, Applications) {
    // The space before the colon after x is deliberate input: the rows expect the forwarded body
    // without it, so the body is parsed and written out again and not copied. The member x is not
    // one the console checks, yet it must survive.
    const std::string add = R"({"app_name":"a","source_type":"rtmp_push","app_type":"live","x" : [1]})";
    // Validation goes in order: app_name, source_type, then app_type, and the first failure
    // decides the message. An empty app_name passes, while a missing or non-string one does not.
    // The list route adds type=live when no type is given and drops other parameters, so
    // ?type=vod&x=1 goes out as ?type=vod, but an explicit empty type is refused. A reply of {}
    // yields a null list and not an error.
    run_rows(
        {
            {"POST", "/v1/app", add, {.body = "nope"}, 200, msg(200, "add app success"), "/v1/app",
             R"({"app_name":"a","source_type":"rtmp_push","app_type":"live","x":[1]})"},
            {"POST", "/v1/app", add, {.status = 409}, 409, msg(409, "duplicated app name"), "/v1/app",
             R"({"app_name":"a","source_type":"rtmp_push","app_type":"live","x":[1]})"},
            {"POST", "/v1/app", add, {.status = 404}, 500, msg(500, "add application failed,internal error"),
             "/v1/app", R"({"app_name":"a","source_type":"rtmp_push","app_type":"live","x":[1]})"},
            {"POST", "/v1/app", R"({"app_name":"","source_type":"HLS","app_type":1})", kOk, 200,
             msg(200, "add app success"), "/v1/app", R"({"app_name":"","source_type":"HLS","app_type":1})"},
            {"POST", "/v1/app", "", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/app", "[]", kOk, 400, msg(400, "invalid request, the app_name is missing!"), nullptr},
            {"POST", "/v1/app", R"({"app_name":5})", kOk, 400, msg(400, "invalid request, the app_name is missing!"),
             nullptr},
            {"POST", "/v1/app", R"({"app_name":"a"})", kOk, 400, msg(400, "invalid request,the source_type is missing!"),
             nullptr},
            {"POST", "/v1/app", R"({"app_name":"a","source_type":"RTP_OVER_UDP"})", kOk, 400,
             msg(400, "th source type is not supported!"), nullptr},
            {"POST", "/v1/app", R"({"app_name":"a","source_type":"HLS","app_type":"Live"})", kOk, 400,
             msg(400, "th app type is not supported!"), nullptr},
            {"DELETE", "/v1/apps/a%20b", "", kOk, 200, msg(200, "delete app success"), "/v1/apps/a%20b"},
            {"DELETE", "/v1/apps/a%2Fb", "", {.status = 404}, 404, msg(404, "the application referred is not exist"),
             "/v1/apps/a%2Fb"},
            {"DELETE", "/v1/apps/x", "", {.status = 409}, 500, msg(500, "delete application failed,internal error"),
             "/v1/apps/x"},
            {"DELETE", "/v1/apps/..", "", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"GET", "/v1/apps", "", kOk, 200, R"({"code":200,"list":[{"x":1}]})", "/v1/apps?type=live"},
            {"GET", "/v1/apps?type=vod&x=1", "", {.body = "{}"}, 200, R"({"code":200,"list":null})",
             "/v1/apps?type=vod"},
            {"GET", "/v1/apps?type=VOD", "", kOk, 404, msg(404, "the app type is not supported"), nullptr},
            {"GET", "/v1/apps?type=", "", kOk, 404, msg(404, "the app type is not supported"), nullptr},
            {"GET", "/v1/apps", "", kNotJson, 500, msg(500, "get app list failed"), "/v1/apps?type=live"},
            {"GET", "/v1/apps", "", {.status = 404}, 500, msg(500, "get app list failed,internal error"),
             "/v1/apps?type=live"},
            {"GET", "/v1/apps/a/status", "", kOk, 200, R"({"code":200,"data":{"b":1,"a":[true,null]}})",
             "/v1/apps/a/status"},
            {"GET", "/v1/apps/a/status", "", {.status = 404}, 404, msg(404, "the application referred is not exist"),
             "/v1/apps/a/status"},
            {"GET", "/v1/apps/a/status", "", kNotJson, 500, msg(500, "get statistic of app failed"),
             "/v1/apps/a/status"},
            {"GET", "/v1/apps/a/status", "", {.status = 409}, 500, msg(500, "get data of statistic failed,internal error"),
             "/v1/apps/a/status"},
        },
        false);
    // A parameter given twice is refused even though both values are valid alone. It stands
    // outside the table because only the status is pinned, not the text.
    EXPECT_EQ(call("GET", "/v1/apps?type=live&type=vod").status, 400u);
}

// Covers reading and saving the per-application settings. Unlike the application table, these
// replies must carry Cache-Control, hence the true at the end.
TEST(ConsoleRoutes, ApplicationSettings) {
    // A zero timeout is valid, and the nested member more must pass through untouched. The failing
    // rows show how strict the types are: the string "true" is no boolean, and 10.0 is no integer.
    const std::string input = R"({"gop":true,"stream_timeout":0,"more":{"k":"v"}})";
    // Complete for the strategy Replace, which does not need max_storage_minute_time.
    const std::string snapshot = R"({"enable":true,"path":"/snap","max_segment_duration":1,"strategy":"Replace"})";
    // Differs from snapshot only in its strategy. Timestamp makes max_storage_minute_time
    // mandatory, so this one is refused before anything is sent.
    const std::string ts_snapshot =
        R"({"enable":true,"path":"/snap","max_segment_duration":1,"strategy":"Timestamp"})";
    // Used both as the browser's body and as the expected forwarded body, so it must be written
    // compactly, in the form the console writes. The path has to be absolute and free of parent
    // steps: rec and /a/../etc both draw the reply about a missing path.
    const std::string record = R"({"enable":true,"fmp4":false,"max_segment_duration":1,"max_days":2,"path":"/rec"})";
    // The largest unsigned 64-bit value. It has to come out digit for digit, which a signed 64-bit
    // integer cannot hold and a double would round to 18446744073709551616.
    const char* nvr = R"({"enable":true,"time_window":18446744073709551615})";
    // An empty codec string is accepted, but audio itself must be an object that holds one: the
    // row with "audio":"aac" is refused.
    const char* transcode = R"({"enable":false,"audio":{"codec":""},"video":{"codec":"h264"}})";
    // When reading, a 404 from the peer means the application does not exist and other failing
    // statuses become 500. A status of 200 does not settle it: a body with code 500 is a failure
    // too, and so is {} x, because of the trailing text. A body of [1] parses but has no data
    // member, so data comes back null. When saving, the peer's body is not read, so "not json"
    // still counts as success.
    run_rows(
        {
            {"GET", "/v1/apps/a/input/setting?x=1", "ignored", kOk, 200, R"({"code":200,"data":{"b":1,"a":[true,null]}})",
             "/v1/apps/a/input/setting"},
            {"GET", "/v1/apps/a/nvr/setting", "", {.body = "[1]"}, 200, R"({"code":200,"data":null})",
             "/v1/apps/a/nvr/setting"},
            {"GET", "/v1/apps/a/record/setting", "", {.body = "{} x"}, 500, msg(500, "get app record setting failed"),
             "/v1/apps/a/record/setting"},
            {"GET", "/v1/apps/a/playback/setting", "", {.status = 404, .body = "why"}, 404,
             msg(404, "the app is not exist"), "/v1/apps/a/playback/setting"},
            {"GET", "/v1/apps/a/nvr/setting", "", {.status = 401}, 500,
             msg(500, "get app nvr setting failed,internal error"), "/v1/apps/a/nvr/setting"},
            {"GET", "/v1/apps/a/transcode/setting", "", {.status = 503}, 500,
             msg(500, "get app transcode setting failed,internal error"), "/v1/apps/a/transcode/setting"},
            {"GET", "/v1/apps/a/snapshot/setting", "", {.body = R"({"code":500,"message":"x"})"}, 500,
             msg(500, "get app snapshot setting failed,internal error"), "/v1/apps/a/snapshot/setting"},

            {"POST", "/v1/apps/a/input/setting", input, {.body = "not json"}, 200,
             msg(200, "save app input setting success"), "/v1/apps/a/input/setting",
             R"({"gop":true,"stream_timeout":0,"more":{"k":"v"}})"},
            {"POST", "/v1/apps/a/input/setting", input, {.status = 404}, 404, msg(404, "the app is not exist"),
             "/v1/apps/a/input/setting", R"({"gop":true,"stream_timeout":0,"more":{"k":"v"}})"},
            {"POST", "/v1/apps/a/input/setting", input, {.status = 409}, 500,
             msg(500, "save app input setting failed,internal error"), "/v1/apps/a/input/setting",
             R"({"gop":true,"stream_timeout":0,"more":{"k":"v"}})"},
            {"POST", "/v1/apps/a/input/setting", "{", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/apps/a/input/setting", R"({"gop":"true"})", kOk, 400, msg(400, "the property gop is missing"),
             nullptr},
            {"POST", "/v1/apps/a/input/setting", R"({"gop":true,"stream_timeout":10.0})", kOk, 400,
             msg(400, "the property stream_timeout is missing"), nullptr},
            {"POST", "/v1/apps/a/playback/setting", R"({"cross_domain":true})", kOk, 400,
             msg(400, "the property 'cdn_origin' is missing"), nullptr},
            {"POST", "/v1/apps/a/record/setting", record, kOk, 200, msg(200, "save app record setting success"),
             "/v1/apps/a/record/setting", record},
            {"POST", "/v1/apps/a/record/setting",
             R"({"enable":true,"fmp4":false,"max_segment_duration":1,"max_days":2,"path":"/a/../etc"})", kOk, 400,
             msg(400, "the property 'path' is missing"), nullptr},
            {"POST", "/v1/apps/a/record/setting",
             R"({"enable":true,"fmp4":false,"max_segment_duration":1,"max_days":2,"path":"rec"})", kOk, 400,
             msg(400, "the property 'path' is missing"), nullptr},
            {"POST", "/v1/apps/a/nvr/setting", nvr, kOk, 200, msg(200, "save app nvr setting success"),
             "/v1/apps/a/nvr/setting", nvr},
            {"POST", "/v1/apps/a/transcode/setting", transcode, kOk, 200, msg(200, "save app transcode setting success"),
             "/v1/apps/a/transcode/setting", transcode},
            {"POST", "/v1/apps/a/transcode/setting", R"({"enable":true,"audio":"aac"})", kOk, 400,
             msg(400, "the property of the audio's codec is missing"), nullptr},
            {"POST", "/v1/apps/a/transcode/setting", "[]", kOk, 400, msg(400, "the property 'enable' is missing"),
             nullptr},
            {"POST", "/v1/apps/a/snapshot/setting", snapshot, kOk, 200, msg(200, "save app snapshot setting success"),
             "/v1/apps/a/snapshot/setting", snapshot},
            {"POST", "/v1/apps/a/snapshot/setting", ts_snapshot, kOk, 400,
             msg(400, "the property of the max_storage_minute_time is missing"), nullptr},
            {"POST", "/v1/apps/a/snapshot/setting",
             R"({"enable":true,"path":"/","max_segment_duration":1,"strategy":"x"})", kOk, 400,
             msg(400, "the property of the path is missing"), nullptr},
        },
        true);
}

// Covers the paged event list, the event report and the playback statistic. The peer returns the
// whole event list, and the console cuts the page out of it.
TEST(ConsoleRoutes, EventsReportAndStatistic) {
    std::string rows = "[";
    // 45 entries do not divide evenly by the default page size of 20, so the last page is short: 1
    // to 20, 21 to 40, 41 to 45.
    for (int i = 1; i <= 45; ++i) rows += fmt::format("{}{{\"n\":{}}}", i > 1 ? "," : "", i);
    rows += "]";
    const FakeReply many{.body = R"({"code":200,"list":)" + rows + "}"};
    // Builds the expected reply for page p holding entries first to last. total_page is passed in
    // and not computed, so the test does not repeat the handler's arithmetic.
    auto page = [&](int p, int total_page, int total, int first, int last) {
        std::string list = "[";
        for (int i = first; i <= last; ++i) list += fmt::format("{}{{\"n\":{}}}", i > first ? "," : "", i);
        list += "]";
        // The doubled braces are literal braces to fmt; the single pairs are the placeholders.
        return fmt::format(R"({{"code":200,"page":{},"totalPage":{},"totalCount":{},"list":{}}})", p, total_page, total,
                           list);
    };
    // The five mandatory parameters, in the order in which the console forwards them.
    const char* q5 = "stream_name=s&category=c&date=d&start_time=1&end_time=2";
    // What the peer must see whatever page is asked for: page and count_per_page are used by the
    // console and not forwarded.
    const char* sent5 = "/v1/apps/a/event?stream_name=s&category=c&date=d&start_time=1&end_time=2";
    auto ev = [&](std::string extra) { return fmt::format("/v1/apps/a/event?{}{}", q5, extra); };
    // Rows 2 to 14 have an empty target that is filled in below, so the table is not const and the
    // position of each row matters. The later rows show that parameters go out in a fixed order
    // whatever order they came in, and that an empty stream_name counts as present. The playback
    // statistic sends remote_ip= even when none was given, whereas the event list drops an empty
    // remote_host.
    std::vector<Row> table = {
        {"GET", "/v1/apps/a/event?category=c&start_time=1", "", kOk, 400,
         msg(400, "the query parameter stream_name is missing"), nullptr},
        {"GET", "/v1/apps/a/event?stream_name=s&category=c&date=d&start_time=1", "", kOk, 400,
         msg(400, "the query parameter end_time is missing"), nullptr},
        {"GET", "", "", many, 200, page(1, 3, 45, 1, 20), sent5},
        {"GET", "", "", many, 200, page(3, 3, 45, 41, 45), sent5},
        {"GET", "", "", many, 200, page(3, 3, 45, 41, 45), sent5},
        {"GET", "", "", many, 200, page(2, 3, 45, 21, 40), sent5},
        {"GET", "", "", many, 200, page(1, 3, 45, 1, 20), sent5},
        {"GET", "", "", many, 200, page(1, 3, 45, 1, 20), sent5},
        {"GET", "", "", many, 200, page(1, 5, 45, 1, 10), sent5},
        {"GET", "", "", {.body = R"({"code":200,"list":null})"}, 200,
         R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})", sent5},
        {"GET", "", "", {.body = R"({"code":500,"message":"get event list failed"})"}, 500,
         msg(500, "get app event failed,internal error"), sent5},
        {"GET", "", "", kNotJson, 500, msg(500, "get event list failed"), sent5},
        {"GET", "", "", {.status = 404}, 404, msg(404, "the app referred is not exist"), sent5},
        {"GET", "", "", {.status = 409}, 500, msg(500, "get app event failed,internal error"), sent5},
        {"GET", "", "", kOk, 200, R"({"code":200,"page":1,"totalPage":1,"totalCount":1,"list":[{"x":1}]})",
         "/v1/apps/a/event?stream_name=s&category=c&date=d&start_time=1&end_time=2&sid=x&protocol=p%20q&only_warn_log=false"},
        {"GET", "/v1/apps/a/eventReport?date=d&category=c&stream_name=s%2F1", "",
         {.body = R"({ "code": 200, "report": {"z":1} })"}, 200, R"({"code":200,"report":{"z":1}})",
         "/v1/apps/a/eventReport?stream_name=s%2F1&category=c&date=d"},
        {"GET", "/v1/apps/a/eventReport?stream_name=s&category=c", "", kOk, 400,
         msg(400, "the query parameter date is missing"), nullptr},
        {"GET", "/v1/apps/a/eventReport?stream_name=s&category=c&date=d", "", {.status = 404}, 404,
         msg(404, "the app referred is not exist"), "/v1/apps/a/eventReport?stream_name=s&category=c&date=d"},
        {"GET", "/v1/apps/a/playback/statistic?stream_name=&start_date=1&end_date=2", "", kOk, 200,
         R"({"code":200,"list":[{"x":1}]})", "/v1/apps/a/playback/statistic?stream_name=&start_date=1&end_date=2&remote_ip="},
        {"GET", "/v1/apps/a/playback/statistic?stream_name=s&end_date=2&remote_ip=1.2", "", kOk, 400,
         msg(400, "the query parameter start_date is missing"), nullptr},
        {"GET", "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2&remote_ip=1.2", "",
         {.status = 404}, 404, msg(404, "get app playback statistic data failed"),
         "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2&remote_ip=1.2"},
        {"GET", "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2", "", kNotJson, 500,
         msg(500, "get app playback statistic data failed"),
         "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2&remote_ip="},
        {"GET", "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2", "", {.status = 400}, 500,
         msg(500, "get app playback statistic data failed,internal error"),
         "/v1/apps/a/playback/statistic?stream_name=s&start_date=1&end_date=2&remote_ip="},
    };
    // the paged cases in order: defaults, page 3, page 9, page +2, page abc, page 0 (default), size 10
    const char* extras[] = {"", "&page=3", "&page=9", "&page=%2B2", "&page=abc", "&page=0", "&count_per_page=10",
                            "", "", "", "", "", "&sid=x&remote_host=&protocol=p+q&only_warn_log=false"};
    // Owns the texts that the table will point into, so it has to live until run_rows() has
    // finished.
    std::vector<std::string> targets;
    // All strings are added before any pointer is taken. Growing the vector may move the strings,
    // which would leave earlier c_str() results dangling.
    for (auto e : extras) targets.push_back(ev(e));
    // The offset 2 skips the two rows that are refused for missing parameters, so extras[0]
    // belongs to table[2] and the thirteenth, extras[12], to table[14]. Adding or moving a row in
    // that range needs the same change in extras.
    for (std::size_t i = 0; i < std::size(extras); ++i) table[2 + i].target = targets[i].c_str();
    // With 45 entries, page 9 is clamped to 3, while abc and 0 fall back to 1; %2B2 decodes to +2
    // and is read as 2. A page size of 10 gives 5 pages. A null list is answered with page 0 and
    // an empty array. In the last paged row p+q is read as p q and sent on as p%20q.
    run_rows(table, false);
    // The flag is case-sensitive: false passes in the table, TRUE is refused.
    EXPECT_EQ(call("GET", ev("&only_warn_log=TRUE")).status, 400u);
}

// Covers listing, adding and deleting content nodes, with the same division as for applications:
// 409 is special when adding, 404 when deleting.
TEST(ConsoleRoutes, ContentNodes) {
    // The two accepted POST rows give node_name and root_path in opposite orders, and each must be
    // forwarded in its own order. node_name is checked before root_path, so a body with only a bad
    // root_path still complains about the name. Listing parses the peer's body; adding and
    // deleting succeed even when it is not JSON.
    run_rows(
        {
            {"GET", "/v1/content/nodes", "", kOk, 200, R"({"code":200,"list":[{"x":1}]})", "/v1/content/nodes"},
            {"GET", "/v1/content/nodes", "", kNotJson, 500, msg(500, "get content node list failed"),
             "/v1/content/nodes"},
            {"GET", "/v1/content/nodes", "", {.status = 404}, 500,
             msg(500, "get content node list failed,internal error"), "/v1/content/nodes"},
            {"POST", "/v1/content/node", R"({"root_path":"/x","node_name":"n","k":1})", kNotJson, 200,
             msg(200, "add content node success"), "/v1/content/node", R"({"root_path":"/x","node_name":"n","k":1})"},
            {"POST", "/v1/content/node", R"({"node_name":"n","root_path":"/x"})", {.status = 409}, 409,
             msg(409, "duplicated content node name"), "/v1/content/node", R"({"node_name":"n","root_path":"/x"})"},
            {"POST", "/v1/content/node", R"({"root_path":1})", kOk, 400,
             msg(400, "invalid request, the node_name is missing!"), nullptr},
            {"POST", "/v1/content/node", R"({"node_name":"n","root_path":1})", kOk, 400,
             msg(400, "invalid request, the root_path is missing!"), nullptr},
            {"DELETE", "/v1/content/nodes/n%201", "", kNotJson, 200, msg(200, "delete content node success"),
             "/v1/content/nodes/n%201"},
            {"DELETE", "/v1/content/nodes/n", "", {.status = 404}, 404,
             msg(404, "the content node referred is not exist"), "/v1/content/nodes/n"},
            {"DELETE", "/v1/content/nodes/n", "", {.status = 409}, 500,
             msg(500, "delete content node failed,internal error"), "/v1/content/nodes/n"},
        },
        false);
}

// Covers the server-wide settings, whose replies must carry Cache-Control. No application is
// involved, so a 404 from the peer has no reply of its own and becomes 500 like other failures.
TEST(ConsoleRoutes, ServerSettings) {
    // Sits on the limits of what is accepted: port 65535 passes and 70000 does not, a host of one
    // space passes and an empty one does not. The vod section has neither host nor port and is
    // still forwarded as it is.
    const std::string tcp =
        R"({"http":{"host":"h","port":1},"rtmp":{"host":" ","port":65535},"vod":{"x":1},"rtsp":{"host":"r","port":554}})";
    // The member extra is unknown to the checks and must still arrive at the peer. A sip_port of 0
    // in an otherwise complete body is refused.
    const std::string gb =
        R"({"enable":true,"sip_server_id":"3402","sip_domain_id":"34","sip_host":"0.0.0.0","sip_port":5060,"extra":1})";
    // Complete although enable is false. The row that uses it has the peer answer 400, which the
    // browser must see as 500 and not as a complaint about its own request.
    const std::string cascade =
        R"({"enable":false,"super_sip_host":"h","super_sip_port":5061,"super_server_id":"a","super_domain_id":"b","local_sip_host":"l","local_sip_port":5062})";
    // enable comes last here to show that the sections need not follow it and that their order is
    // kept.
    const std::string rtc = R"({"signal":{"host":"s","port":1},"media":{"host":"m","port":2},"enable":true})";
    // Refusals share one text, invalid request!, and do not name the member at fault. For the log
    // file, 0 days is accepted, but 3e1 is refused although it equals 30, because the number must
    // be written as an integer. For the TV wall, empty strings and an empty array pass, while an
    // object in place of the streams array does not.
    run_rows(
        {
            {"GET", "/v1/server/tcpPort?x=1", "", kOk, 200, R"({"code":200,"data":{"b":1,"a":[true,null]}})",
             "/v1/server/tcpPort"},
            {"GET", "/v1/server/gb28181/super", "", {.status = 500}, 500,
             msg(500, "get setting of GB28181 failed,internal error"), "/v1/server/gb28181/super"},
            {"GET", "/v1/server/gb28181", "", {.status = 404}, 500, msg(500, "get setting of GB28181 failed,internal error"),
             "/v1/server/gb28181"},
            {"GET", "/v1/server/rtc", "", kNotJson, 500, msg(500, "get setting of webrtc failed"), "/v1/server/rtc"},
            {"GET", "/v1/server/tvwall/setting", "", {.status = 404}, 500,
             msg(500, "get tvwall setting failed,internal error"), "/v1/server/tvwall/setting"},
            {"GET", "/v1/server/cloudUpload", "", {.body = ""}, 500, msg(500, "get cloud uplaod info failed"),
             "/v1/server/cloudUpload"},

            {"POST", "/v1/server/tcpPort", tcp, kNotJson, 200, msg(200, "save setting of tcp port success"),
             "/v1/server/tcpPort", tcp},
            {"POST", "/v1/server/tcpPort", tcp, {.status = 404}, 500,
             msg(500, "save setting of tcp port failed,internal error"), "/v1/server/tcpPort", tcp},
            {"POST", "/v1/server/tcpPort", R"({"http":{"host":"h","port":70000}})", kOk, 400, msg(400, "invalid request!"),
             nullptr},
            {"POST", "/v1/server/tcpPort", R"({"http":{"host":"","port":1}})", kOk, 400, msg(400, "invalid request!"),
             nullptr},
            {"POST", "/v1/server/gb28181", gb, kOk, 200, msg(200, "sava setting of GB28181 success"), "/v1/server/gb28181",
             gb},
            {"POST", "/v1/server/gb28181", "[]", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/gb28181", R"({"enable":true,"sip_server_id":"3402","sip_domain_id":"34","sip_host":"h","sip_port":0})",
             kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/gb28181/super", cascade, {.status = 400}, 500,
             msg(500, "sava setting of GB28181 failed,internal error"), "/v1/server/gb28181/super", cascade},
            {"POST", "/v1/server/gb28181/super", "42", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/rtc", rtc, kOk, 200, msg(200, "sava setting of webrtc success"), "/v1/server/rtc", rtc},
            {"POST", "/v1/server/rtc", "null", kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/tvwall/setting", R"({"protocol":"","streams":[],"layout":""})", kOk, 200,
             msg(200, "save setting of tv wall success"), "/v1/server/tvwall/setting",
             R"({"protocol":"","streams":[],"layout":""})"},
            {"POST", "/v1/server/tvwall/setting", R"({"protocol":"","streams":{},"layout":""})", kOk, 400,
             msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/cloudUpload/setting", R"({"enable":false})", {.status = 409}, 500,
             msg(500, "save setting of cloud upload failed,internal error"), "/v1/server/cloudUpload/setting",
             R"({"enable":false})"},
            {"POST", "/v1/server/cloudUpload/setting", R"({"enable":"true"})", kOk, 400, msg(400, "invalid request!"),
             nullptr},
            {"POST", "/v1/server/logFile/setting", R"({"keep_max_days":0,"z":1})", kNotJson, 200,
             msg(200, "sava setting of log file success"), "/v1/server/logFile/setting", R"({"keep_max_days":0,"z":1})"},
            {"POST", "/v1/server/logFile/setting", R"({"keep_max_days":3e1})", kOk, 400, msg(400, "invalid request!"),
             nullptr},
            {"POST", "/v1/server/logFile/setting", R"({"keep_max_days":30})", {.status = 409}, 500,
             msg(500, "sava setting of log file failed,internal error"), "/v1/server/logFile/setting",
             R"({"keep_max_days":30})"},
        },
        true);
}

// Covers server status, restart, version, events, recording sync and the paged log list.
// Successful version replies depend on the clock and have their own test below.
TEST(ConsoleRoutes, ServerStatusEventsSyncAndLogs) {
    // The two adjacent literals join into one compact JSON text, equal to the body the rows expect
    // at the peer. An empty date is allowed; a slash in ip_addr or a port of 0 is not.
    const std::string sync = R"({"ip_addr":"10.0.0.2","port":8080,"app_name":"a","stream_name":"s","date":"",)"
                             R"("start_time":"1","end_time":"2","file_format":"ts"})";
    std::string days = "[";
    // Twelve days, numbered with two digits, make three log pages of five, five and two.
    for (int i = 1; i <= 12; ++i) days += fmt::format("{}{{\"day\":\"d{:02}\",\"list\":[]}}", i > 1 ? "," : "", i);
    days += "]";
    // keep_max_days is a string here and has to stay one in the console's reply.
    const FakeReply logs{.body = R"({"code":200,"data":{"keep_max_days":"7","list":)" + days + "}}"};
    // Builds the expected log reply. date_nav describes all the pages and so is the same for each
    // one; only page and the listed days change.
    auto log_page = [](int page, int first, int last) {
        std::string list;
        for (int i = first; i <= last; ++i)
            list += fmt::format("{}{{\"day\":\"d{:02}\",\"list\":[]}}", i > first ? "," : "", i);
        return fmt::format(
            R"({{"code":200,"data":{{"keep_max_days":"7","date_nav":["d01~d05","d06~d10","d11~d12"],"page":{},"list":[{}]}}}})",
            page, list);
    };
    // Log paging differs from event paging: page 4 of 3 is an error and not clamped, and page 0 is
    // echoed as 0 while showing the first five days. Restart ignores the browser's body and always
    // sends {"value":true}. A version reply whose startup_time is a string or negative is an
    // error. The sync routes return the peer's JSON as a whole, so a status object without a code
    // member passes through unchanged.
    run_rows(
        {
            {"GET", "/v1/server/status", "", kOk, 200, R"({"code":200,"data":{"b":1,"a":[true,null]}})",
             "/v1/server/status"},
            {"GET", "/v1/server/status", "", kNotJson, 500, msg(500, "get statistic failed"), "/v1/server/status"},
            {"GET", "/v1/server/osInfo", "", {.status = 404}, 500, msg(500, "get os info failed,internal error"),
             "/v1/server/osInfo"},
            {"PUT", "/v1/server/restart", "ignored", kNotJson, 200, msg(200, "server restart success!"),
             "/v1/server/restart", R"({"value":true})"},
            {"PUT", "/v1/server/restart", "", {.status = 409}, 500, msg(500, "server restart fail,internal error"),
             "/v1/server/restart", R"({"value":true})"},
            {"GET", "/v1/server/version", "", {.body = R"({"code":200,"data":{"ver":"1","startup_time":"1"}})"}, 500,
             msg(500, "get server version fail"), "/v1/server/version"},
            {"GET", "/v1/server/version", "", {.body = R"({"code":200,"data":{"ver":"1","startup_time":-1}})"}, 500,
             msg(500, "get server version fail"), "/v1/server/version"},
            {"GET", "/v1/server/version", "", kNotJson, 500, msg(500, "get server version failed"), "/v1/server/version"},
            {"GET", "/v1/server/version", "", {.status = 404}, 500, msg(500, "get server version fail,internal error"),
             "/v1/server/version"},

            {"GET", "/v1/server/event?date=d&end_time=2&category=c&start_time=1", "", kOk, 400,
             msg(400, "the query parameter direction is missing"), nullptr},
            {"GET", "/v1/server/event?category=c&date=d&start_time=1", "", kOk, 400,
             msg(400, "the query parameter end_time is missing"), nullptr},
            {"GET", "/v1/server/event?end_time=2&start_time=1&date=d&direction=in&category=c&remote_host=&page=2", "",
             kOk, 200, R"({"code":200,"page":1,"totalPage":1,"totalCount":1,"list":[{"x":1}]})",
             "/v1/server/event?category=c&direction=in&date=d&start_time=1&end_time=2"},
            {"GET", "/v1/server/event?end_time=2&start_time=1&date=d&direction=in&category=c&remote_host=h", "",
             {.status = 404}, 500, msg(500, "get event failed,internal error"),
             "/v1/server/event?category=c&direction=in&date=d&start_time=1&end_time=2&remote_host=h"},

            {"POST", "/v1/server/syncRecordingFile", sync, {.body = R"({"code":200,"message":"m","taskId":"t1"})"}, 200,
             R"({"code":200,"message":"m","taskId":"t1"})", "/v1/server/syncRecordingFile",
             R"({"ip_addr":"10.0.0.2","port":8080,"app_name":"a","stream_name":"s","date":"","start_time":"1","end_time":"2","file_format":"ts"})"},
            {"POST", "/v1/server/syncRecordingFile", sync, {.status = 404}, 500,
             msg(500, "sync recording file failed,internal error"), "/v1/server/syncRecordingFile",
             R"({"ip_addr":"10.0.0.2","port":8080,"app_name":"a","stream_name":"s","date":"","start_time":"1","end_time":"2","file_format":"ts"})"},
            {"POST", "/v1/server/syncRecordingFile",
             R"({"ip_addr":"a/b","port":8080,"app_name":"a","stream_name":"s","date":"","start_time":"1","end_time":"2"})",
             kOk, 400, msg(400, "invalid request!"), nullptr},
            {"POST", "/v1/server/syncRecordingFile",
             R"({"ip_addr":"h","port":0,"app_name":"a","stream_name":"s","date":"","start_time":"1","end_time":"2"})", kOk,
             400, msg(400, "invalid request!"), nullptr},
            {"GET", "/v1/server/syncRecord/t%2F1", "", {.body = R"({"status":0,"removed":1,"sync":2})"}, 200,
             R"({"status":0,"removed":1,"sync":2})", "/v1/server/syncRecord/t%2F1"},
            {"GET", "/v1/server/syncRecord/t1", "", {.status = 404}, 404, msg(404, "can not find the sync task"),
             "/v1/server/syncRecord/t1"},
            {"GET", "/v1/server/syncRecord/t1", "", kNotJson, 500, msg(500, "get sync task status fail"),
             "/v1/server/syncRecord/t1"},

            {"GET", "/v1/server/logInfo", "", logs, 200, log_page(1, 1, 5), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo?page=3", "", logs, 200, log_page(3, 11, 12), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo?page=%2B2", "", logs, 200, log_page(2, 6, 10), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo?page=0", "", logs, 200, log_page(0, 1, 5), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo?page=70000", "", logs, 200, log_page(1, 1, 5), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo?page=4", "", logs, 500, msg(500, "get log info failed,internal error"),
             "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo", "", {.body = R"({"code":200,"data":{"list":[]}})"}, 500,
             msg(500, "get log info failed,internal error"), "/v1/server/logInfo"},
            {"GET", "/v1/server/logInfo", "", kNotJson, 500, msg(500, "invalid JSON response"), "/v1/server/logInfo"},
        },
        false);
}

// Checks the running time that the console works out from the peer's startup_time. The scripted
// reply has to be made from the current time just before each call, so these cases cannot be rows
// of a fixed table.
TEST(ConsoleRoutes, VersionAddsRunningTime) {
    using namespace std::chrono;
    // ago_ms is how long ago the server claims to have started, negative for a start in the
    // future. running holds the expected days, hours, minutes and seconds.
    struct Case {
        std::int64_t ago_ms;
        std::array<std::int64_t, 4> running;
    };
    // A unit carries over only when it is exceeded, not when it is just reached: 86,400 s gives 24
    // hours and 0 days, and 86,401 s gives 1 day and 1 second. Likewise 3,600 s stays 60 minutes
    // and 60 s stays 60 seconds. 90,061 s is 86,400 + 3,600 + 60 + 1, one of each. For a start in
    // the future, -2.5 s gives -2, cut towards zero and not rounded down to -3.
    const Case cases[] = {
        {86'400'000, {0, 24, 0, 0}}, {86'401'000, {1, 0, 0, 1}}, {90'061'000, {1, 1, 1, 1}},
        {3'600'000, {0, 0, 60, 0}},  {60'000, {0, 0, 0, 60}},    {61'000, {0, 0, 1, 1}},
        {-2'500, {0, 0, 0, -2}},
    };
    auto& rest = peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ago_ms);
        // a few hundred milliseconds of slack for the time the exchange takes
        const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        // Past starts are moved 300 ms further back, so for 60,000 the handler sees about 60.3 s
        // and still reports 60 as long as the exchange takes under 700 ms. The future case is not
        // shifted: from -2.5 s it can drift by 500 ms and still give -2. The peer's own running
        // value of 1 is there to be replaced.
        rest.set_default(FakeReply{.body = fmt::format(R"({{"code":200,"data":{{"running":1,"startup_time":{},"ver":"v"}}}})",
                                                       now - c.ago_ms + (c.ago_ms < 0 ? 0 : -300))});
        auto out = call("GET", "/v1/server/version");
        // Prints the body on failure, since the message in it tells which check in the handler
        // refused the reply. It also ends the test, so the later cases are not tried.
        ASSERT_EQ(out.status, 200u) << out.body;
        // running must keep its place as the first member while its value changes from 1 to the
        // array, and startup_time must come back unaltered. Its expression therefore has to stay
        // identical to the one in the scripted reply above.
        EXPECT_EQ(out.body, fmt::format(R"({{"code":200,"data":{{"running":[{},{},{},{}],"startup_time":{},"ver":"v"}}}})",
                                        c.running[0], c.running[1], c.running[2], c.running[3],
                                        now - c.ago_ms + (c.ago_ms < 0 ? 0 : -300)));
    }
}

}  // namespace console_routes_test
