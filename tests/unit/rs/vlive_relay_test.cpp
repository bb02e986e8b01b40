// The broadcast rows run through the relay against a fake configuration server: what goes out
// for each path value and body, and what is refused before anything goes out.
#include <gtest/gtest.h>

#include "common/relay.h"
#include "rs/vlive/handlers.h"
#include "support/fake_engine.h"
#include "support/relay_run.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_vlive_relay_test {

namespace vl = zeri::rs::vlive;
using zeri::net::Request;
using zeri::net::Response;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;
constexpr auto msg = zeri::test::message;

Response run(zeri::net::HandlerFn route, Request& req, const FakeEngine& peer) {
    // the peer is the configuration server of the request's context
    return zeri::test::run_handler(zeri::relay::kConfigServer, route, req, peer.base_url() + "/");
}

TEST(RsVliveRelay, PathValuesBodiesAndRefusalsBeforeTheCall) {
    const std::string channel = R"({"channel_name":"c","app_name":"live","stream_name":"s"})";
    const std::string plan =
        R"({"start_date":"2024-05-01","start_time":"10:00","file_dir":"/srv","file_name":["a.ts"]})";
    struct Case {
        const char* what;
        zeri::net::HandlerFn route;
        std::map<std::string, std::string, std::less<>> params;
        std::string body;
        unsigned status;
        std::string reply;
        const char* sent_target;  // nullptr: nothing reaches the configuration server
        FakeReply answer = {};    // the configuration server's
    };
    const Case cases[] = {
        {"an id stays one segment", vl::edit_channel, {{"channel_id", "a%2Fb"}}, channel, 200,
         msg(200, "edit broadcast channel success"), "/v1/cs/vplan/channel/a%2Fb/edit"},
        {"both ids", vl::delete_plan, {{"channel_id", "c 1"}, {"plan_id", "p"}}, "", 200,
         msg(200, "delete virtual broadcast plan success"), "/v1/cs/vplan/channel/c%201/plan/p"},
        // "." and ".." would climb to another route of the configuration server
        {"an id of ..", vl::edit_channel, {{"channel_id", "%2E%2E"}}, channel, 400, msg(400, "invalid request!"),
         nullptr},
        {"an id of .", vl::start_channel, {{"channel_id", "."}}, "", 400, msg(400, "invalid request!"), nullptr},
        {"a body that is no JSON", vl::add_channel, {}, "{", 400, msg(400, "the request body is invalid!"), nullptr},
        {"a setting that is no JSON", vl::save_setting, {}, "{", 400, msg(400, "invalid request!"), nullptr},
        {"a body check", vl::add_channel, {}, R"({"channel_name":"c"})", 400,
         msg(400, "the property app_name is missing"), nullptr},
        // the list of a channel's plans takes its id as the action routes do
        {"a list id", vl::get_plan_list, {{"channel_id", "a%2Fb"}}, "", 200, R"({"code":200,"list":[]})",
         "/v1/cs/vplan/list/a%2Fb"},
        {"a list id of ..", vl::get_plan_list, {{"channel_id", "%2E%2E"}}, "", 400, msg(400, "invalid request!"),
         nullptr},
        {"a list id of .", vl::get_plan_list, {{"channel_id", "."}}, "", 400, msg(400, "invalid request!"), nullptr},
        // the configuration server's own words pass on only when they say one thing
        {"its refusal", vl::edit_plan, {{"channel_id", "c"}, {"plan_id", "p"}}, plan, 409, msg(409, "overlap"),
         "/v1/cs/vplan/channel/c/plan/p/edit", {.status = 409, .body = R"({"code":409,"message":"overlap"})"}},
        {"its refusal with a key given twice", vl::edit_plan, {{"channel_id", "c"}, {"plan_id", "p"}}, plan, 500,
         msg(500, "edit broadcast plan failed,internal error"), "/v1/cs/vplan/channel/c/plan/p/edit",
         {.status = 409, .body = R"({"code":409,"message":"overlap","message":"none"})"}},
        {"its refusal with a key given twice deeper", vl::add_vplan, {}, R"({"channel_id":"c",)" + plan.substr(1), 500,
         msg(500, "add virtual live broadcast plan failed,internal error"), "/v1/cs/vplan/add",
         {.status = 400, .body = R"({"code":400,"message":"m","x":{"a":1,"a":2}})"}},
    };
    FakeEngine peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.clear_requests();
        peer.set_default(c.answer);
        Request req;
        req.params = c.params;
        req.body = c.body;
        const auto reply = run(c.route, req, peer);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        const auto sent = peer.requests();
        if (!c.sent_target) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, c.sent_target);
        if (!c.body.empty()) { EXPECT_EQ(sent[0].body, c.body); }
    }
}

}  // namespace rs_vlive_relay_test
