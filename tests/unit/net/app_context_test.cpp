// The context a server's application holds reaches every request it serves.
#include <gtest/gtest.h>

#include <memory>

#include "net/app.h"
#include "support/curl.h"

// Named, not anonymous: the test files are compiled in batches.
namespace app_context_test {

using namespace zeri;
using test::TestServer;

// Puts three context fields into the body, so a single string comparison shows which context the
// request carried. The period is printed as a bare count of milliseconds.
net::Task<net::Response> roots(net::Request& req) {
    co_return net::reply_text(200, req.context->config_root + " " + req.context->rest_root + " " +
                                       std::to_string(req.context->periods.invite_answer.count()));
}

net::AppFactory app_with(std::shared_ptr<const core::Context> context) {
    // Captures the shared pointer by value, so apps built by this factory share one context and
    // keep it alive.
    return [context] {
        net::App app;
        app.context = context;
        app.router.add(net::GET, "/roots", roots);
        // A layer in front sees it before the route does.
        app.middleware.push_back([](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
            // An empty rest_root ends the request here with 503, and the route is not reached.
            if (req.context->rest_root.empty()) co_return net::reply_text(503, "no context");
            co_return co_await next(req);
        });
        return app;
    };
}

std::string get(const TestServer& srv, long& status) {
    test::CurlRequest req;
    req.url = srv.url("/roots");
    auto r = test::curl_perform(req);
    status = r.status;
    return r.body;
}

TEST(NetAppContext, EveryRequestSeesItsApplicationsContext) {
    auto context = std::make_shared<const core::Context>(core::Context{
        .config_root = "http://cs/", .rest_root = "http://rs/", .periods = {.invite_answer = std::chrono::seconds(3)}});
    TestServer srv(app_with(context));
    long status = 0;
    // The 3 seconds set above print as 3000.
    EXPECT_EQ(get(srv, status), "http://cs/ http://rs/ 3000");
    EXPECT_EQ(status, 200);
}

TEST(NetAppContext, AnApplicationWithoutOneGivesTheDefaults) {
    // The layer dereferences req.context, so a null application context must still leave the
    // request a usable one: the defaults, whose empty rest_root leads to the 503.
    TestServer srv(app_with(nullptr));
    long status = 0;
    EXPECT_EQ(get(srv, status), "no context");
    EXPECT_EQ(status, 503);
    // Compares addresses: a fresh Request points at the shared default object, not at a copy.
    EXPECT_EQ(net::Request{}.context, &core::default_context());
    EXPECT_EQ(core::default_context().periods.invite_answer, std::chrono::seconds(32));
}

}  // namespace app_context_test
