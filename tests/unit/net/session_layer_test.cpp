// The console's session cookie layer around the pipeline.
#include <gtest/gtest.h>

#include <regex>

#include "net/app.h"
#include "net/session_seal.h"
#include "net/url.h"
#include "support/curl.h"

// Named, not anonymous: the test files are compiled in batches.
namespace session_layer_test {

using namespace zeri;
using test::CurlRequest;
using test::CurlResponse;
using test::TestServer;

// Gives three answers that tests can tell apart: "no session layer" for a null session, "-" for a
// session without a user, and otherwise the stored name.
net::Task<net::Response> whoami(net::Request& req) {
    if (!req.session) co_return net::reply_text(200, "no session layer");
    co_return net::reply_text(200, req.session->get("user").value_or("-"));
}

net::Task<net::Response> login(net::Request& req) {
    // Without a user parameter nothing is inserted, yet the reply is still 200. The session is
    // used without a null check, so this route needs an app with the layer on.
    for (auto& [k, v] : net::parse_query(req.query))
        if (k == "user") req.session->insert("user", v);
    co_return net::reply_text(200, "welcome");
}

net::Task<net::Response> logout(net::Request& req) {
    req.session->clear();
    co_return net::reply_text(200, "bye");
}

net::Task<net::Response> change_then_throw(net::Request& req) {
    req.session->insert("user", "mallory");
    throw std::runtime_error("after the change");
    // Never reached, but the co_return makes this function a coroutine, so the exception is raised
    // inside the task and not by a plain call.
    co_return net::reply_empty(200);
}

net::AppFactory session_app(bool with_session = true) {
    // The flag is captured by value because the factory outlives this call; each run of the
    // factory builds a fresh App.
    return [with_session] {
        net::App app;
        app.session = with_session;
        app.router.add(net::GET, "/whoami", whoami);
        app.router.add(net::GET, "/login", login);
        app.router.add(net::GET, "/logout", logout);
        app.router.add(net::GET, "/v1/secret", whoami);
        app.router.add(net::GET, "/throw", change_then_throw);
        // A filter like the console's: the session is already open when it runs.
        app.middleware.push_back([](net::Request& req, const net::Next& next) -> net::Task<net::Response> {
            // The null test must come before get(). A refused request returns here without calling
            // next, so its handler does not run.
            if (req.path.starts_with("/v1") && (!req.session || !req.session->get("user")))
                co_return net::reply_text(401, "login first");
            co_return co_await next(req);
        });
        return app;
    };
}

CurlResponse call(const TestServer& srv, const std::string& path, const std::string& cookie = "") {
    CurlRequest req;
    req.url = srv.url(path);
    // An empty argument sends no Cookie header at all, whereas "id=" sends one with an empty
    // value. Callers pass the whole header text, name included.
    if (!cookie.empty()) req.headers.push_back("Cookie: " + cookie);
    return test::curl_perform(req);
}

// "id=<value>; Path=/; HttpOnly; SameSite=Lax" exactly; the value.
std::string cookie_value(const CurlResponse& r) {
    auto all = r.header_all("set-cookie");
    EXPECT_EQ(all.size(), 1u);
    // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used where a value is
    // returned, so this check keeps all[0] from being read when there is no cookie.
    if (all.size() != 1) return {};
    // Max-Age or Secure would break the match, so this helper suits only apps that leave both
    // settings alone.
    static const std::regex kShape("^id=([A-Za-z0-9_-]+); Path=/; HttpOnly; SameSite=Lax$");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(all[0], m, kShape)) << all[0];
    // After a failed match m is empty and the result is an empty string, which callers can check
    // before they go on.
    return m.size() > 1 ? m[1].str() : std::string();
}

TEST(NetSessionLayer, CookieOnlyWhenChangedWithExactAttributes) {
    TestServer srv(session_app());
    auto anon = call(srv, "/whoami");
    EXPECT_EQ(anon.body, "-");
    EXPECT_TRUE(anon.header_all("set-cookie").empty());

    auto in = call(srv, "/login?user=alice");
    ASSERT_EQ(in.status, 200);
    std::string id = cookie_value(in);
    ASSERT_FALSE(id.empty());

    // Reading the session sends nothing back.
    auto me = call(srv, "/whoami", "id=" + id);
    EXPECT_EQ(me.body, "alice");
    EXPECT_TRUE(me.header_all("set-cookie").empty());
    // Among other cookies, as browsers send them.
    EXPECT_EQ(call(srv, "/whoami", "lang=en; id=" + id + "; theme=dark").body, "alice");
    // Opened before the filter runs.
    EXPECT_EQ(call(srv, "/v1/secret", "id=" + id).body, "alice");
    EXPECT_EQ(call(srv, "/v1/secret").status, 401);

    // Logout clears: the cookie comes again, with the empty state.
    auto out = call(srv, "/logout", "id=" + id);
    std::string cleared = cookie_value(out);
    ASSERT_FALSE(cleared.empty());
    EXPECT_NE(cleared, id);
    // Opening the cookie here with the process's key shows that the whole state is empty, which
    // the "-" from /whoami alone would not prove.
    auto state = net::open_session(cleared, net::session_key());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->empty());
    EXPECT_EQ(call(srv, "/whoami", "id=" + cleared).body, "-");
}

TEST(NetSessionLayer, CookieThatDoesNotOpenGivesEmptySession) {
    TestServer srv(session_app());
    std::string id = cookie_value(call(srv, "/login?user=alice"));
    // The changes below need some length: cutting four characters from a shorter text would wrap
    // the unsigned subtraction.
    ASSERT_GT(id.size(), 10u);
    std::string flipped = id;
    // Picks 'B' when the character already is 'A', so the text is sure to differ from the
    // original.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    // A well-formed seal of the same state, so the key is the only thing wrong with it.
    auto other_key = net::seal_session({{"user", "alice"}}, net::random_session_key());
    for (const std::string& bad : {flipped, id.substr(0, id.size() - 4), other_key, std::string("garbage"),
                                   std::string("")}) {
        SCOPED_TRACE(bad);
        auto r = call(srv, "/whoami", "id=" + bad);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "-");
        // A bad cookie counts as an empty session, not as an error. Nothing has changed that
        // session, so no replacement cookie goes out either.
        EXPECT_TRUE(r.header_all("set-cookie").empty());
        EXPECT_EQ(call(srv, "/v1/secret", "id=" + bad).status, 401);
    }
}

TEST(NetSessionLayer, FaultAfterChangeSendsNoCookie) {
    TestServer srv(session_app());
    // The handler inserts a user before it throws, so a cookie here would mean that a failed
    // request had kept its change.
    auto r = call(srv, "/throw");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.header_all("set-cookie").empty());
}

TEST(NetSessionLayer, AppsWithoutTheLayerHaveNoSession) {
    TestServer srv(session_app(false));
    // The cookie is sealed with the process's key and would give "alice" with the layer on, so the
    // reply can only come from the null session.
    std::string id = net::seal_session({{"user", "alice"}}, net::session_key());
    auto r = call(srv, "/whoami", "id=" + id);
    EXPECT_EQ(r.body, "no session layer");
    EXPECT_TRUE(r.header_all("set-cookie").empty());
}

TEST(NetSessionLayer, SessionMarksEveryWriteAsChange) {
    net::Session s;
    EXPECT_FALSE(s.changed());
    s.load({{"user", "a"}});
    EXPECT_FALSE(s.changed());
    EXPECT_EQ(s.get("user"), "a");
    // Removing a key that is not there still sets the mark: it records that a write was called,
    // not that the entries differ.
    s.remove("absent");
    EXPECT_TRUE(s.changed());
    net::Session t;
    t.insert("user", "a");
    EXPECT_TRUE(t.changed());
    t.load({});
    // Must mark the session even though load({}) has just supplied an empty state, so logging out
    // counts as a change when there is nothing to remove.
    t.clear();
    EXPECT_TRUE(t.changed());
    EXPECT_TRUE(t.entries().empty());
}

// The console's own settings: a lifetime the seal is checked against, and Secure on TLS.
net::AppFactory dated_app(std::chrono::seconds max_age, bool secure) {
    return [=] {
        // The first call makes the factory and the second makes the App, with its routes and
        // filter in place; only the cookie settings are then replaced.
        net::App app = session_app()();
        app.session_max_age = max_age;
        app.session_secure = secure;
        return app;
    };
}

TEST(NetSessionLayer, MaxAgeAndSecureWhenTheAppSetsThem) {
    for (bool secure : {false, true}) {
        TestServer srv(dated_app(std::chrono::seconds(3600), secure));
        auto in = call(srv, "/login?user=alice");
        // Read directly and not through cookie_value, whose pattern has no room for Max-Age or
        // Secure.
        auto all = in.header_all("set-cookie");
        ASSERT_EQ(all.size(), 1u);
        const std::string tail = secure ? "; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax; Secure"
                                        : "; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax";
        EXPECT_TRUE(all[0].ends_with(tail)) << all[0];
        EXPECT_TRUE(all[0].starts_with("id=")) << all[0];
    }
}

TEST(NetSessionLayer, SessionOlderThanItsLifetimeIsEmpty) {
    using std::chrono::system_clock;
    TestServer dated(dated_app(std::chrono::seconds(3600), false));
    TestServer unbounded(session_app());
    // Taken once, so that all cases count from the same moment. The closest one, 59 minutes or
    // 3540 s against a limit of 3600 s, leaves 60 s for the requests to be made.
    const auto now = system_clock::now();
    struct Case {
        const char* what;
        system_clock::time_point issued;
        bool dated_open, unbounded_open;
    };
    // At 61 minutes (3660 s) only the dated app refuses. The app without a set lifetime still has
    // a limit, between 23 and 25 hours, and both refuse a time that lies ahead.
    const Case cases[] = {
        {"just sealed", now, true, true},
        {"59 minutes old", now - std::chrono::minutes(59), true, true},
        {"61 minutes old", now - std::chrono::minutes(61), false, true},
        {"23 hours old", now - std::chrono::hours(23), false, true},
        {"25 hours old", now - std::chrono::hours(25), false, false},
        {"from the future", now + std::chrono::hours(1), false, false},
        {"the epoch", system_clock::time_point{}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "id=" + net::seal_session({{"user", "alice"}}, net::session_key(), c.issued);
        EXPECT_EQ(call(dated, "/whoami", id).body, c.dated_open ? "alice" : "-");
        // An expired seal leaves a session without a user, so the filter answers 401 just as it
        // does for a visitor with no cookie.
        EXPECT_EQ(call(dated, "/v1/secret", id).status, c.dated_open ? 200 : 401);
        EXPECT_EQ(call(unbounded, "/whoami", id).body, c.unbounded_open ? "alice" : "-");
    }
}

}  // namespace session_layer_test
