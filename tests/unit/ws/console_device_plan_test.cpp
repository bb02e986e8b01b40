// The console's device, channel and broadcast rows against a scripted REST peer: their body
// checks in order, what goes out, and each route's reply for each REST status.
#include <gtest/gtest.h>

#include "support/fake_engine.h"
#include "support/relay_run.h"
#include "ws/device/routes.h"
#include "ws/vlive/routes.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace console_device_plan_test {

namespace fw = zeri::ws;
using zeri::net::Request;
using zeri::net::Response;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

// Searches the device rows first and then the broadcast rows, matching the method and the exact
// pattern text, placeholder names included. The result refers into the tables, so what rows()
// hands back must be a view of storage that outlives this call.
const fw::Route& row(zeri::net::Method method, std::string_view pattern) {
    for (auto rows : {zeri::ws::device::rows(), zeri::ws::vlive::rows()})
        for (const auto& r : rows)
            if (r.method == method && r.pattern == pattern) return r;
    // A mistyped pattern in a case table ends the test with the pattern in the message, instead of
    // running some other row.
    throw std::runtime_error("no row " + std::string(pattern));
}

// A request for the row with every path value set to `value`.
Request request_for(const fw::Route& r, std::string body, std::string value = "v") {
    // The path of the request stays unset. The REST path that the tests check therefore has to
    // come from the row and from the params filled in below.
    Request req;
    req.method = r.method;
    req.body = std::move(body);
    std::string_view p = r.pattern;
    // Takes one placeholder per turn and cuts the pattern behind it. For
    // "/v1/gb28181/devices/{device_id}" the brace opens at 20 and closes at 30, so the name is the
    // 9 characters from 21, and removing 31 characters leaves an empty rest that ends the loop.
    while (true) {
        auto open = p.find('{');
        if (open == std::string_view::npos) break;
        // Assumes that a closing brace follows each opening one, as the row patterns have it.
        auto close = p.find('}', open);
        req.params.emplace(std::string(p.substr(open + 1, close - open - 1)), value);
        p.remove_prefix(close + 1);
    }
    return req;
}

// Sends the request through the relay for this one row. The request is passed as non-const, so the
// tests build a new one for each run and do not reuse it.
Response run(const fw::Route& r, Request& req, const FakeEngine& peer) {
    // the peer is the REST server of the request's context, as start-up's is of the console's
    return zeri::test::run_relay(fw::kRest, r, req, peer.base_url() + "/");
}

// Spells the expected reply body from a code and a text, so the tables need to hold just those
// two.
constexpr auto msg = zeri::test::message;

// A plan that passes all body checks while sitting on their edges: an empty end_date, a null
// end_time, an empty second file name and an unknown member "extra". The two literals join into
// one JSON text, and it has to reach the peer with all of these still in it.
constexpr const char* kPlan =
    R"({"channel_id":"c1","start_date":"2024-01-01","start_time":"10:00","end_date":"","end_time":null,)"
    R"("file_dir":"/media","file_name":["a.mp4",""],"extra":{"k":1}})";

// The first check that fails decides the refusal text, so bodies with several faults pin the order
// of the checks. A refused body must not cause any REST request, and an accepted one must cause
// exactly one.
TEST(ConsoleDevicePlan, BodyChecksInTheirOrder) {
    using zeri::net::POST;
    using zeri::net::PUT;
    // One body sent to one route. The pattern has to match the row's text exactly, because row()
    // looks it up by comparison.
    struct Case {
        zeri::net::Method method;
        const char* pattern;
        // Raw request text, so that empty and broken JSON can be tried as well as well-formed
        // bodies.
        std::string body;
        const char* refusal;  // nullptr: forwarded as it came
    };
    // The cases keep the c_str() of this string, so it has to be declared before them and stay
    // unchanged while they are in use.
    const std::string plan_edit = "/v1/vplan/channel/{channel_id}/plan/{plan_id}/edit";
    // Bodies that are not JSON and bodies that lack a member get different texts, except on the
    // ptz route, which answers "invalid request!" for both. A device_name or path only has to be
    // text and may be empty. In the plan with end_date 5 and end_time "1" the refusal names
    // end_time, so an end_date that is not text is passed over, while the text "2024-1-01" is
    // refused. A file_dir must start with a slash, and neither it nor a file name may hold a ".."
    // segment.
    const Case cases[] = {
        {PUT, "/v1/gb28181/devices/{device_id}", R"({"device_name":""})", nullptr},
        {PUT, "/v1/gb28181/devices/{device_id}", R"({"device_name":null})", "the property device_name is missing"},
        {PUT, "/v1/gb28181/devices/{device_id}", "[]", "the property device_name is missing"},
        {PUT, "/v1/gb28181/devices/{device_id}", "{}", "the property device_name is missing"},
        {PUT, "/v1/gb28181/devices/{device_id}", "{", "the request body is invalid!"},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", R"({"cmd":"left","speed":3})", nullptr},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", R"({"cmd":""})", "invalid request!"},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", R"({"cmd":5})", "invalid request!"},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", "{}", "invalid request!"},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", "", "invalid request!"},
        {POST, "/v1/vplan/add", kPlan, nullptr},
        {POST, "/v1/vplan/add", "", "the request body is invalid!"},
        {POST, "/v1/vplan/add", "[]", "the property 'channel_id' is missing or invalid"},
        {POST, "/v1/vplan/add", R"({"channel_id":5})", "the property 'channel_id' is missing or invalid"},
        {POST, "/v1/vplan/add", R"({"channel_id":"","start_date":"2024-01-01"})",
         "the property 'channel_id' is missing or invalid"},
        {POST, "/v1/vplan/add", R"({"channel_id":"c","start_date":"20240101"})",
         "the property 'start_date' is missing or invalid"},
        {POST, "/v1/vplan/add", R"({"channel_id":"c","start_date":"2024-01-01","start_time":"1000"})",
         "the property 'start_time' is missing or invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","end_date":"2024-1-01"})",
         "the property 'end_date' is invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","end_date":5,"end_time":"1"})",
         "the property 'end_time' is invalid"},
        {POST, "/v1/vplan/add", R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":""})",
         "the property file_dir is missing"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"media"})",
         "the property file_dir is invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a/../b"})",
         "the property file_dir is invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":"x"})",
         "the property file_name is missing"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":[]})",
         "the property file_name is missing"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":["../x"]})",
         "the property file_name is invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":[".."]})",
         "the property file_name is invalid"},
        {POST, "/v1/vplan/add",
         R"({"channel_id":"c","start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":[1]})",
         "the property file_name is invalid"},
        {PUT, plan_edit.c_str(), R"({"start_date":"2024-01-01","start_time":"10:00","file_dir":"/a","file_name":["x"]})",
         nullptr},
        {PUT, plan_edit.c_str(), "[]", "the property 'start_date' is missing or invalid"},
        {POST, "/v1/vplan/setting", R"({"path":""})", nullptr},
        {POST, "/v1/vplan/setting", R"({"path":5})", "the property 'path' is missing"},
        {POST, "/v1/vplan/setting", "", "invalid request!"},
        {POST, "/v1/vplan/channel/add", R"({"channel_name":"n","app_name":"a","stream_name":"s","enable":false})",
         nullptr},
        {POST, "/v1/vplan/channel/add", R"({"app_name":"a","stream_name":"s"})", "the property channel_name is missing"},
        {POST, "/v1/vplan/channel/add", R"({"channel_name":"","app_name":"a"})", "the property channel_name is missing"},
        {POST, "/v1/vplan/channel/add", "[]", "the property channel_name is missing"},
        {PUT, "/v1/vplan/channel/{channel_id}/edit", R"({"channel_name":"n","app_name":" ","stream_name":""})",
         "the property stream_name is missing"},
        {PUT, "/v1/vplan/channel/{channel_id}/start", R"({"app_name":"","stream_name":""})", nullptr},
        {PUT, "/v1/vplan/channel/{channel_id}/start", "[]", "the property 'app_name' is missing"},
        {PUT, "/v1/vplan/channel/{channel_id}/stop", R"({"app_name":"a"})", "the property 'stream_name' is missing"},
        {PUT, "/v1/vplan/channel/{channel_id}/stop", "nope", "the request body is invalid!"},
    };
    // Nothing is scripted on this peer. The accepted cases rely on its default answer being
    // relayed as a 200.
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.pattern, c.body));
        // The peer serves the whole table and keeps counting. Without this, requests of earlier
        // accepted cases would break the counts of 0 and 1 below.
        peer.clear_requests();
        const auto& r = row(c.method, c.pattern);
        auto req = request_for(r, c.body);
        auto reply = run(r, req, peer);
        // A null refusal selects the forwarding branch, so an expected refusal can not be left out
        // of a case without turning it into a success case.
        if (c.refusal) {
            // The comparison covers the code inside the body and the text together.
            EXPECT_EQ(reply.body, msg(400, c.refusal));
            // Shows that the check ran before anything was sent, and not that the peer was asked
            // and its answer replaced.
            EXPECT_EQ(peer.request_count(), 0u);
        } else {
            // The reply body is added to the failure output because it names the check that
            // refused the case.
            EXPECT_EQ(reply.status, 200u) << reply.body;
            // Has to be fatal, since the next check reads the first recorded request. Parsing and
            // serializing the expected text there removes its white space, so cases may be written
            // freely.
            ASSERT_EQ(peer.request_count(), 1u);
            // compact, keys in the order they came
            EXPECT_EQ(peer.requests()[0].body, boost::json::serialize(boost::json::parse(c.body)));
        }
    }
}

// Each row is run against five REST statuses, so one table shows which statuses have a text of
// their own and which fall back to the route's failure text. The second half covers the routes
// that return data.
TEST(ConsoleDevicePlan, RepliesPerRestStatus) {
    using zeri::net::DELETE;
    using zeri::net::GET;
    using zeri::net::POST;
    using zeri::net::PUT;
    // Expected replies are written as the status, one space and the message, such as "404 the
    // device is not exist". The word "pass" stands for the peer's own status and body handed on
    // unchanged.
    struct Case {
        zeri::net::Method method;
        const char* pattern;
        const char* body;
        // Compared with the path the peer recorded, so it starts with a slash and holds the values
        // still encoded.
        const char* rest_path;  // what reaches the peer, path values "a b"
        // replies for REST 200, 400, 404, 409, 500
        const char* r200;
        const char* r400;
        const char* r404;
        const char* r409;
        const char* r500;
    };
    const std::string plan = kPlan;
    // The fallback for a REST failure is 500 with the route's failure text, and the rows differ in
    // their exceptions. Adding or editing a plan passes 400 and 409 on. Adding or editing a
    // channel has a fixed text for 409, and starting or stopping one has a fixed text for 400. A
    // 404 has its own text on some routes, but deleting a plan or a channel turns it into a 500.
    const Case cases[] = {
        {DELETE, "/v1/gb28181/devices/{device_id}", "", "/v1/gb28181/devices/a%20b", "200 delete device success",
         "500 delete device failed,internal error", "404 the device is not exist",
         "500 delete device failed,internal error", "500 delete device failed,internal error"},
        {PUT, "/v1/gb28181/devices/{device_id}", R"({"device_name":"x"})", "/v1/gb28181/devices/a%20b",
         "200 edit device success", "500 edit device failed,internal error", "404 the resources is not exist",
         "500 edit device failed,internal error", "500 edit device failed,internal error"},
        {POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", R"({"cmd":"STOP"})",
         "/v1/gb28181/devices/a%20b/channels/a%20b/ptz", "200 send ptz command success",
         "500 send ptz command failed,internal error", "404 The device is not exist",
         "500 send ptz command failed,internal error", "500 send ptz command failed,internal error"},
        {PUT, "/v1/gb28181/{device_id}/{channel_id}/invite", "", "/v1/gb28181/a%20b/a%20b/invite",
         "200 start invite success!", "500 start invite fail,internal error!",
         "404 the app or channel referred is not exist!", "500 start invite fail,internal error!",
         "500 start invite fail,internal error!"},
        {PUT, "/v1/gb28181/devices/{device_id}/{channel_id}/bye", "", "/v1/gb28181/devices/a%20b/a%20b/bye",
         "200 close invite session success!", "500 close invite session fail,internal error!",
         "404 the app or channel referred is not exist!", "500 close invite session fail,internal error!",
         "500 close invite session fail,internal error!"},
        {PUT, "/v1/gb28181/devices/{device_id}/channels/update", "", "/v1/gb28181/devices/a%20b/channels/update",
         "200 update channel success", "500 update channel failed,internal error", "404 the device is not exist",
         "500 update channel failed,internal error", "500 update channel failed,internal error"},
        {POST, "/v1/vplan/add", kPlan, "/v1/vplan/add", "200 add virtual live broadcast plan success", "pass",
         "500 add virtual live broadcast plan failed,internal error", "pass",
         "500 add virtual live broadcast plan failed,internal error"},
        {PUT, "/v1/vplan/channel/{channel_id}/plan/{plan_id}/edit", kPlan, "/v1/vplan/channel/a%20b/plan/a%20b/edit",
         "200 edit broadcast plan success", "pass", "404 the broadcast plan is not exist", "pass",
         "500 edit broadcast plan failed,internal error"},
        {DELETE, "/v1/vplan/channel/{channel_id}/plan/{plan_id}", "", "/v1/vplan/channel/a%20b/plan/a%20b",
         "200 delete virtual broadcast plan success", "500 delete virtual broadcast plan failed,internal error",
         "500 delete virtual broadcast plan failed,internal error",
         "500 delete virtual broadcast plan failed,internal error",
         "500 delete virtual broadcast plan failed,internal error"},
        {POST, "/v1/vplan/setting", R"({"path":"/p"})", "/v1/vplan/setting",
         "200 save setting of virtual broadcast plan success",
         "500 save setting of virtual broadcast plan fail,internal error",
         "500 save setting of virtual broadcast plan fail,internal error",
         "500 save setting of virtual broadcast plan fail,internal error",
         "500 save setting of virtual broadcast plan fail,internal error"},
        {POST, "/v1/vplan/channel/add", R"({"channel_name":"n","app_name":"a","stream_name":"s"})",
         "/v1/vplan/channel/add", "200 add virtual live broadcast channel success",
         "500 add virtual live broadcast channel failed,internal error",
         "500 add virtual live broadcast channel failed,internal error", "409 duplicated resource",
         "500 add virtual live broadcast channel failed,internal error"},
        {DELETE, "/v1/vplan/channel/{channel_id}", "", "/v1/vplan/channel/a%20b",
         "200 delete virtual broadcast channel success",
         "500 delete virtual broadcast channel failed,internal error",
         "500 delete virtual broadcast channel failed,internal error",
         "500 delete virtual broadcast channel failed,internal error",
         "500 delete virtual broadcast channel failed,internal error"},
        {PUT, "/v1/vplan/channel/{channel_id}/edit", R"({"channel_name":"n","app_name":"a","stream_name":"s"})",
         "/v1/vplan/channel/a%20b/edit", "200 edit broadcast channel success",
         "500 edit broadcast channel failed,internal error", "404 the broadcast channel is not exist",
         "409 duplicated resource", "500 edit broadcast channel failed,internal error"},
        {PUT, "/v1/vplan/channel/{channel_id}/start", R"({"app_name":"a","stream_name":"s"})",
         "/v1/vplan/channel/a%20b/start", "200 start broadcast channel success", "400 the property is invalid",
         "500 start broadcast channel failed,internal error", "500 start broadcast channel failed,internal error",
         "500 start broadcast channel failed,internal error"},
        {PUT, "/v1/vplan/channel/{channel_id}/stop", R"({"app_name":"a","stream_name":"s"})",
         "/v1/vplan/channel/a%20b/stop", "200 stop broadcast channel success", "400 the property is invalid",
         "500 stop broadcast channel failed,internal error", "500 stop broadcast channel failed,internal error",
         "500 stop broadcast channel failed,internal error"},
    };
    FakeEngine peer;
    // The order has to match the five expected replies of a case, because one index is used for
    // both arrays.
    const unsigned statuses[] = {200, 400, 404, 409, 500};
    // Written compactly with just code and message, so a passed-on reply can be compared byte for
    // byte. The text is not ASCII and must survive. The code stays 409 even in the runs where the
    // HTTP status is 400, which shows that a passed-on code is not rewritten.
    const std::string refused = R"({"code":409,"message":"时间段重叠"})";
    for (const auto& c : cases) {
        const char* expected[] = {c.r200, c.r400, c.r404, c.r409, c.r500};
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(fmt::format("{} {}", c.pattern, statuses[i]));
            peer.clear_requests();
            // The default answers any path, so a wrong path would not show in the reply. The check
            // of the recorded path further down catches it.
            peer.set_default(FakeReply{.status = statuses[i], .body = refused});
            const auto& r = row(c.method, c.pattern);
            // The value is handed over already encoded and must arrive as "a%20b" too. Encoding it
            // a second time would give "a%2520b".
            auto req = request_for(r, c.body, "a%20b");
            auto reply = run(r, req, peer);
            const std::string_view want = expected[i];
            // This has to come before the split below, since "pass" holds neither a space nor a
            // number.
            if (want == "pass") {
                EXPECT_EQ(reply.status, statuses[i]);
                EXPECT_EQ(reply.body, refused);
            } else {
                // For "404 the device is not exist" the space is at 3, so the status is read from
                // "404" and the message starts at 4. Later spaces belong to the message.
                const auto blank = want.find(' ');
                const unsigned status = static_cast<unsigned>(std::stoi(std::string(want.substr(0, blank))));
                // The HTTP status and the code inside the body are checked against the same
                // number, so these replies must agree in both places.
                EXPECT_EQ(reply.status, status);
                EXPECT_EQ(reply.body, msg(status, want.substr(blank + 1)));
            }
            // Holds for the failing statuses as well: a 500 from the peer must not lead to a
            // second attempt.
            ASSERT_EQ(peer.request_count(), 1u);
            const auto sent = peer.requests()[0];
            EXPECT_EQ(sent.path, c.rest_path);
            // Routes without a body must send none. The test for empty is needed because parsing
            // an empty text as JSON would throw.
            EXPECT_EQ(sent.body, std::string_view(c.body).empty() ? "" : boost::json::serialize(boost::json::parse(c.body)));
        }
    }
    // the lists and the setting read
    struct Read {
        const char* pattern;
        FakeReply rest;
        // The HTTP status of the reply, which can differ from the code in its body: a plan list
        // that is not JSON is answered with HTTP 200 and code 500.
        unsigned status;
        const char* body;
    };
    // A body that is not JSON gives HTTP 200 with code 500 on the two lists, but a plain 500 on
    // the setting. A reply without "list" becomes a null list. A 404 has its own text for the
    // plans of a channel and turns into a 500 for the channel list.
    const Read reads[] = {
        {"/v1/vplan/list/{channel_id}", {.body = R"({"code":200,"list":[{"id":"p2"},{"id":"p1"}]})"}, 200,
         R"({"code":200,"list":[{"id":"p2"},{"id":"p1"}]})"},
        {"/v1/vplan/list/{channel_id}", {.body = "<html>"}, 200,
         R"({"code":500,"message":"get virtual broadcast plan list failed"})"},
        {"/v1/vplan/list/{channel_id}", {.status = 404}, 404, R"({"code":404,"message":"the broadcast channel is not exist"})"},
        {"/v1/vplan/channel/list", {.body = R"({"code":200})"}, 200, R"({"code":200,"list":null})"},
        {"/v1/vplan/channel/list", {.body = "x"}, 200, R"({"code":500,"message":"get virtual broadcast plan list failed"})"},
        {"/v1/vplan/channel/list", {.status = 404}, 500,
         R"({"code":500,"message":"get virtual broadcast plan list failed,internal error"})"},
        {"/v1/vplan/setting", {.body = R"({"code":200,"data":{"path":"/m"}})"}, 200, R"({"code":200,"data":{"path":"/m"}})"},
        {"/v1/vplan/setting", {.body = "x"}, 500, R"({"code":500,"message":"get setting of virtual broadcast plan failed"})"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.pattern);
        // Just the default is replaced. Recorded requests may pile up here, since this loop does
        // not count them.
        peer.set_default(c.rest);
        const auto& r = row(GET, c.pattern);
        auto req = request_for(r, "", "c1");
        // Paging and sorting keys are sent on purpose: the expected list replies still hold just
        // code and list, with no page members added.
        req.query = "page=2&sort_by=id&sort_direction=down";
        auto reply = run(r, req, peer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

}  // namespace console_device_plan_test
