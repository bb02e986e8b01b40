// The servers' route tables as joined from their families: every row is whole, none is there
// twice, and each family made it into its server's table.
#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <utility>

#include "cs/routes.h"
#include "hls/dispatcher.h"
#include "net/app.h"
#include "net/router.h"
#include "rs/routes.h"
#include "ws/routes.h"

// Named, not anonymous: the test files are compiled in batches.
namespace route_tables_test {

using zeri::net::Method;
using zeri::net::Route;

// Failures are reported with EXPECT, not ASSERT, so one run names every faulty row of a table,
// each prefixed with its server. An empty table would pass here; EveryFamilyJoined is what asks
// for rows to be there.
void expect_whole_and_unique(std::span<const Route> table, const char* server) {
    // The key is the method with the pattern's text, so GET and POST on one pattern are two rows.
    // The text is compared as written: two patterns that differ only in a parameter's name do not
    // count as twins.
    std::set<std::pair<Method, std::string>> seen;
    for (const Route& r : table) {
        EXPECT_TRUE(zeri::net::PathPattern::compile(r.pattern)) << server << " " << r.pattern;
        EXPECT_TRUE(static_cast<bool>(r.handler)) << server << " " << r.pattern;
        // emplace gives false in its second member when the pair is already in the set, so the
        // first of two equal rows passes and the second is the one reported.
        EXPECT_TRUE(seen.emplace(r.method, std::string(r.pattern)).second) << server << " twice: " << r.pattern;
    }
}

// Compares the pattern's text and matches no path against it, so a row asked for must spell its
// parameters, such as {app_name}, exactly as the table does.
bool has(std::span<const Route> table, Method m, std::string_view pattern) {
    for (const Route& r : table)
        if (r.method == m && r.pattern == pattern) return true;
    return false;
}

TEST(RouteTables, EveryRowWholeAndNoneTwice) {
    expect_whole_and_unique(zeri::cs::routes(), "cs");
    expect_whole_and_unique(zeri::rs::routes(), "rs");
    expect_whole_and_unique(zeri::ws::routes(), "ws");
}

TEST(RouteTables, EveryFamilyJoined) {
    struct Case {
        // A pointer to the server's routes function, called anew for each row, so rows of all
        // three servers can stand in one array.
        std::span<const Route> (*table)();
        Method method;
        const char* pattern;
    };
    // A family left out of its server's join shows up only if one of its rows stands here, so a
    // new family needs a row of its own in this list.
    const Case cases[] = {
        {zeri::cs::routes, Method::POST, "/v1/cs/app"},
        {zeri::cs::routes, Method::GET, "/v1/cs/apps/{app_name}/input/setting"},
        {zeri::cs::routes, Method::POST, "/v1/cs/apps/{app_name}/snapshot/setting"},
        {zeri::cs::routes, Method::GET, "/v1/cs/apps/{app_name}/eventReport"},
        {zeri::cs::routes, Method::GET, "/v1/cs/apps/{app_name}/sources"},
        {zeri::cs::routes, Method::GET, "/v1/cs/apps/{app_name}/forwards"},
        {zeri::cs::routes, Method::GET, "/v1/cs/server/tcpPort"},
        {zeri::cs::routes, Method::POST, "/v1/cs/server/rtc"},
        {zeri::cs::routes, Method::GET, "/v1/cs/content/nodes"},
        {zeri::cs::routes, Method::GET, "/v1/cs/on_startup"},
        {zeri::cs::routes, Method::POST, "/v1/cs/on_output_playback"},
        {zeri::cs::routes, Method::GET, "/v1/cs/server/osInfo"},
        {zeri::cs::routes, Method::PUT, "/v1/cs/vplan/channel/{channel_id}/plan/{plan_id}/edit"},
        {zeri::rs::routes, Method::POST, "/v1/app"},
        {zeri::rs::routes, Method::POST, "/v1/apps/{app_name}/transcode/setting"},
        {zeri::rs::routes, Method::GET, "/v1/apps/{app_name}/status"},
        {zeri::rs::routes, Method::GET, "/v1/apps/{app_name}/sources"},
        {zeri::rs::routes, Method::GET, "/v1/apps/{app_name}/streams"},
        {zeri::rs::routes, Method::GET, "/v1/apps/{app_name}/forwards"},
        {zeri::ws::routes, Method::GET, "/v1/apps/{app_name}/files/{page}"},
        {zeri::ws::routes, Method::POST, "/v1/apps/{app_name}/setting/save"},
        {zeri::ws::routes, Method::GET, "/v1/server/statistic"},
    };
    for (const auto& c : cases) EXPECT_TRUE(has(c.table(), c.method, c.pattern)) << c.pattern;
}

TEST(RouteTables, JoinKeepsTheOrderGiven) {
    // Fills the handler column only; nothing in this test calls it.
    auto handler = [](zeri::net::Request&) -> zeri::net::Task<zeri::net::Response> { co_return zeri::net::Response{}; };
    const Route a[] = {{Method::GET, "/a", handler}, {Method::POST, "/a", handler}};
    const Route b[] = {{Method::GET, "/b", handler}};
    // The empty braces stand for a family without rows, which must add nothing and not end the
    // join: 2 + 0 + 1 rows make 3.
    const auto joined = zeri::net::join_routes({a, {}, b});
    // ASSERT, because the lines below index up to 2 and must not run on a shorter table.
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].pattern, "/a");
    // Both rows of the first family share the pattern "/a", so only the method shows that the
    // second one kept its place.
    EXPECT_EQ(joined[1].method, Method::POST);
    EXPECT_EQ(joined[2].pattern, "/b");
}

// What each server's application makes of a request's body, route by route: the routes with a
// limit or a sink of their own (a typo in either table fails here), their neighbours, and paths
// no route knows, which keep the application's default.
TEST(RouteTables, BodyLimitsAndStreamsOnTheirRoutes) {
    using zeri::net::kDefaultMaxBody;
    // 50 MiB plus 64 KiB, 52,494,336 bytes in all. The limit is compared for equality, so a change
    // to the server's own figure has to be made here too.
    constexpr std::size_t kUpload = 52'428'800 + 64 * 1024;
    struct Case {
        const char* server;
        zeri::net::App (*make)(std::shared_ptr<const zeri::core::Context>);
        Method method;
        const char* path;
        std::size_t limit;
        bool streamed;
    };
    // The upload path stands here three times: as POST, as GET and with a slash at its end. Only
    // the first has the larger limit and the stream, which shows that both hang on the method and
    // the exact path.
    const Case cases[] = {
        {"ws", zeri::ws::make_app, Method::POST, "/v1/content/file/upload", kUpload, true},
        {"ws", zeri::ws::make_app, Method::GET, "/v1/content/file/upload", kDefaultMaxBody, false},
        {"ws", zeri::ws::make_app, Method::POST, "/v1/content/file/upload/", kDefaultMaxBody, false},
        {"ws", zeri::ws::make_app, Method::POST, "/v1/content/file/merge", kDefaultMaxBody, false},
        {"ws", zeri::ws::make_app, Method::POST, "/v1/apps/live/setting/save", kDefaultMaxBody, false},
        {"ws", zeri::ws::make_app, Method::POST, "/no/such/route", kDefaultMaxBody, false},
        {"cs", zeri::cs::make_app, Method::POST, "/v1/cs/app", kDefaultMaxBody, false},
        {"cs", zeri::cs::make_app, Method::POST, "/no/such/route", kDefaultMaxBody, false},
        {"rs", zeri::rs::make_app, Method::POST, "/v1/app", kDefaultMaxBody, false},
        {"rs", zeri::rs::make_app, Method::POST, "/no/such/route", kDefaultMaxBody, false},
        {"hls", zeri::hls::make_app, Method::POST, "/live/a.m3u8", kDefaultMaxBody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.path);
        // A null context will do because the application is only built and asked about its routes;
        // no handler runs.
        const zeri::net::App app = c.make(nullptr);
        zeri::net::Request req;
        req.method = c.method;
        req.path = c.path;
        EXPECT_EQ(app.body_limit(req), c.limit);
        // The pointer is null for a path no route knows, and the check below then counts the
        // request as not streamed.
        const zeri::net::RouteEntry* route = app.route(req);
        EXPECT_EQ(route && route->stream, c.streamed);
    }
    // and no route of any server sets either without a row above
    using Make = zeri::net::App (*)(std::shared_ptr<const zeri::core::Context>);
    // The loop above goes from the listed cases to the routes, this one from the routes back to
    // the cases. The first pair spells out its type so that the braces after it can be read as the
    // same type.
    for (auto [server, make] : {std::pair<const char*, Make>{"cs", zeri::cs::make_app}, {"rs", zeri::rs::make_app},
                                {"ws", zeri::ws::make_app}, {"hls", zeri::hls::make_app}}) {
        const zeri::net::App app = make(nullptr);
        // A changed default would reach every route without a limit of its own, and the loop below
        // would not see it, since it looks only at what single entries set.
        EXPECT_EQ(app.max_body, kDefaultMaxBody) << server;
        for (const zeri::net::RouteEntry& e : app.router.entries()) {
            if (e.max_body == 0 && !e.stream) continue;
            // An entry counts as listed when a case of the same server and method has a path it
            // matches and expects something other than the default. A plain neighbour's row
            // therefore excuses nothing. The server names are compared as text, not as pointers.
            bool listed = false;
            for (const Case& c : cases)
                listed = listed || (c.server == std::string_view(server) && c.method == e.method &&
                                    e.pattern.match(c.path) && (c.limit != kDefaultMaxBody || c.streamed));
            EXPECT_TRUE(listed) << server << " " << e.pattern.text();
        }
    }
}

}  // namespace route_tables_test
