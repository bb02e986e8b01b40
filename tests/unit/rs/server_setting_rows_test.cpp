// The REST server's setting routes as relay rows against a scripted configuration server: the
// path each one asks, the connection header it sends, the data it answers and its cache header.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/router.h"
#include "rs/routes.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_server_setting_rows_test {

namespace asio = boost::asio;
using zeri::test::FakeEngine;
using zeri::test::FakeReply;

// Sends one request through the real route table and runs its handler to the end on the calling
// thread.
zeri::net::Response call(const zeri::core::Context& context, zeri::net::Method method, std::string path,
                         std::string body) {
    // Built on the first call and shared by later ones; what differs between calls, the context
    // included, travels in the request.
    static const zeri::net::Router router(zeri::rs::routes());
    zeri::net::Request req;
    // The request only borrows the context. That holds because the handler has finished before
    // this function returns.
    req.context = &context;
    req.method = method;
    req.target = path;
    // This must come before the lookup, which uses the path it splits from the target.
    zeri::net::split_target(req);
    req.body = std::move(body);
    const auto* h = router.find(req.method, req.path, req.params);
    // Status 0 is no HTTP status, so a missing route fails the caller's check for 200 instead of
    // dereferencing null.
    if (!h) return zeri::net::reply_empty(0);
    asio::io_context io;
    // co_spawn only queues the handler and io.run() does the work, so the future is ready when
    // get() is called. An exception from the handler is rethrown there.
    auto fut = asio::co_spawn(io, (*h)(req), asio::use_future);
    io.run();
    return fut.get();
}

TEST(RsServerSettingRows, PathConnectionDataAndCache) {
    FakeEngine config;
    // One answer serves all rows, with a password at the top and another inside superior, so each
    // reply shows which one its route masks: gb28181 the outer, gb28181/super the inner.
    config.set_default(FakeReply{
        .body = R"({"code":200,"data":{"rest":{"port":1},"unified_password":"p","superior":{"unified_password":"q"}}})"});
    const zeri::core::Context context{.config_root = config.base_url() + "/"};
    constexpr auto GET = zeri::net::GET;
    constexpr auto POST = zeri::net::POST;
    const std::string gb = R"({"sip_port":5060})";
    // The tcpPort reply lacks rest and has superior first, because Boost.JSON's erase moves the
    // last member into the gap. The POST rows answer with a message of their own instead of the
    // configuration server's data.
    const struct {
        zeri::net::Method method;
        const char* path;
        std::string body;
        const char* sent;  // the configuration server's path
        bool close;        // "Connection: close" goes with it
        std::string reply;
    } cases[] = {
        {GET, "/v1/server/tcpPort", "", "/v1/cs/server/tcpPort", false,
         R"({"code":200,"data":{"superior":{"unified_password":"q"},"unified_password":"p"}})"},
        {GET, "/v1/server/gb28181", "", "/v1/cs/server/gb28181", false,
         R"({"code":200,"data":{"rest":{"port":1},"unified_password":"******","superior":{"unified_password":"q"}}})"},
        {GET, "/v1/server/gb28181/super", "", "/v1/cs/server/gb28181/super", true,
         R"({"code":200,"data":{"rest":{"port":1},"unified_password":"p","superior":{"unified_password":"******"}}})"},
        {GET, "/v1/server/osInfo", "", "/v1/cs/server/osInfo", false,
         R"({"code":200,"data":{"rest":{"port":1},"unified_password":"p","superior":{"unified_password":"q"}}})"},
        {POST, "/v1/server/gb28181/super", R"({"keep_alive_interval":3})", "/v1/cs/server/gb28181/super", false,
         zeri::test::message(200, "sava setting of GB28181 success")},
        {POST, "/v1/server/gb28181", gb, "/v1/cs/server/gb28181", false,
         zeri::test::message(200, "sava setting of GB28181 success")},
        {POST, "/v1/server/tvwall/setting", R"({"protocol":"hls","streams":[],"layout":"1x1"})",
         "/v1/cs/server/tvwall/setting", true, zeri::test::message(200, "save setting of tv wall success")},
        {POST, "/v1/server/cloudUpload/setting", R"({"enable":true})", "/v1/cs/server/cloudUpload/setting", true,
         zeri::test::message(200, "save setting of cloud upload success")},
        {POST, "/v1/server/logFile/setting", R"({"keep_max_days":1})", "/v1/cs/server/logFile/setting", false,
         zeri::test::message(200, "save setting of log file success")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Without this the count of one request below would include those of earlier rows.
        config.clear_requests();
        const auto r = call(context, c.method, c.path, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
        const auto got = config.requests();
        // Stops the test before got[0] is read from an empty list, and shows that a route asks
        // just once.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].target, c.sent);
        // The body must arrive byte for byte as the client sent it; for the GET rows that means
        // empty.
        EXPECT_EQ(got[0].body, c.body);
        // An absent Connection header and an empty one look the same here.
        EXPECT_EQ(got[0].header("Connection").value_or(""), c.close ? "close" : "");
    }
}

}  // namespace rs_server_setting_rows_test
