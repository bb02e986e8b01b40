// Access filters of the three management servers, with a second loopback address as another host.
#include <gtest/gtest.h>

#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace filters_test {

using zeri::test::CurlRequest;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

zeri::test::CurlResponse from(const std::string& source, const std::string& url) {
    CurlRequest req;
    req.url = url;
    req.interface = source;
    return zeri::test::curl_perform(req);
}

// Builds options whose edit hook overwrites the address lists in the server configuration. The
// lambda copies the strings, because it runs after this function's parameters are gone.
OrvaneOptions lists(std::string cs_white, std::string rs_white, std::string rs_black) {
    OrvaneOptions o;
    o.edit = [=](boost::json::object& server, boost::json::object&) {
        server["config_server"].as_object()["white_ip_list"] = cs_white;
        server["rest_server"].as_object()["white_ip_list"] = rs_white;
        server["rest_server"].as_object()["black_ip_list"] = rs_black;
    };
    return o;
}

// Polls, since a log line may reach the file after the response has reached the client. The whole
// file is searched, so a line from any earlier request of the same instance matches too.
bool log_has(const Orvane& o, const std::string& text) {
    return zeri::test::eventually([&] { return o.read("logs/zeri-access.log").find(text) != std::string::npos; });
}

// One row: the lists to configure, the address to call from and the status expected of each
// server.
struct FilterCase {
    const char* cs_white;
    const char* rs_white;
    const char* rs_black;
    const char* source;
    long cs_status;  // 404: admitted (no such route), 401: refused
    long rs_status;
};

TEST(AccessFilters, ListsDecideByWholeEntriesAndStarParts) {
    // The rows also fix what an empty list means and which list wins. With its white list empty
    // the config server refuses (row five), while the REST server admits whoever its black list
    // does not name (row one). An address on both REST lists is admitted (last row), so the white
    // list is consulted first. Row four shows that blanks and tabs around entries are ignored.
    const FilterCase cases[] = {
        {"127.0.0.1", "", "", "127.0.0.1", 404, 404},
        {"127.0.0.1", "", "", "127.0.0.2", 401, 404},
        // whole entries, not substrings: 127.0.0.1 is not in "127.0.0.10"
        {"127.0.0.10", "", "", "127.0.0.1", 401, 404},
        {" 127.0.0.3 ,\t127.0.0.2", "127.0.0.*", "", "127.0.0.2", 404, 404},
        {"", "", "127.0.0.2", "127.0.0.2", 401, 401},
        {"127.*.*.*", "127.0.0.1", "127.0.0.2", "127.0.0.2", 404, 401},
        {"127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2", 401, 404},
    };
    for (const auto& c : cases) {
        // The lists are part of the start-up configuration, so each row gets an instance of its
        // own.
        Orvane o(lists(c.cs_white, c.rs_white, c.rs_black));
        auto cs = from(c.source, o.config_url("/v1/cs/none?a=1"));
        EXPECT_EQ(cs.status, c.cs_status) << c.cs_white << " / " << c.source;
        auto rs = from(c.source, o.rest_url("/v1/none"));
        EXPECT_EQ(rs.status, c.rs_status) << c.rs_white << " / " << c.rs_black << " / " << c.source;
        if (cs.status == 401) {
            EXPECT_EQ(cs.body, "Client ip was blocked");
            EXPECT_EQ(cs.header("content-type").value_or(""), "text/plain; charset=utf-8");
        }
        // Unlike the config server's bare text, the refusal here is a JSON body, yet it goes out
        // as text/plain as well.
        if (rs.status == 401) {
            EXPECT_EQ(rs.body, R"({"code":401,"message":"Client ip was blocked"})");
            EXPECT_EQ(rs.header("content-type").value_or(""), "text/plain; charset=utf-8");
        }
        if (cs.status == 404) {
            EXPECT_EQ(cs.body, "");
        }
    }
}

TEST(AccessFilters, EveryRequestIsLoggedBeforeTheDecision) {
    Orvane o(lists("127.0.0.1", "", "127.0.0.2"));
    from("127.0.0.2", o.config_url("/v1/cs/apps?type=live"));
    from("127.0.0.2", o.rest_url("/v1/apps"));
    // The logged target keeps its query string.
    EXPECT_TRUE(log_has(o, " - INFO - zeri::cs::ip_filter - received new request from 127.0.0.2 , /v1/cs/apps?type=live\n"));
    EXPECT_TRUE(log_has(o, " - WARN - zeri::cs::ip_filter - the request from IP 127.0.0.2 was blocked\n"));
    EXPECT_TRUE(log_has(o, " - INFO - zeri::rs::ip_filter - received new request from 127.0.0.2 , /v1/apps\n"));
    EXPECT_TRUE(log_has(o, " - WARN - zeri::rs::ip_filter - the request from IP 127.0.0.2 was blocked\n"));
    // Refusals are logged as warnings and appear in the error log too. This text names no server,
    // so a line from either one satisfies it.
    auto err = o.read("logs/zeri-error.log");
    EXPECT_NE(err.find("the request from IP 127.0.0.2 was blocked"), std::string::npos);
}

TEST(AccessFilters, ConsoleGuardsOnlyV1PathsBySession) {
    Orvane o(OrvaneOptions{.files = {{"static/css/x.css", "body{}"}}});
    auto v1 = zeri::test::curl_perform({.url = o.web_url("/v1/apps")});
    EXPECT_EQ(v1.status, 401);
    EXPECT_EQ(v1.body, R"({"code":401,"message":"The session has expired,please logout and login again"})");
    // The guard compares a bare prefix, not a path segment, so /v10 is refused like /v1 instead of
    // getting the 404 of an unknown path.
    EXPECT_EQ(zeri::test::curl_perform({.url = o.web_url("/v10")}).status, 401);
    // The path decides, not what the query holds.
    EXPECT_EQ(zeri::test::curl_perform({.url = o.web_url("/v1?x=1")}).status, 401);
    // "/" is the login page (missing here: its text says so), not refused
    auto root = zeri::test::curl_perform({.url = o.web_url("/?v1")});
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "internal error");
    EXPECT_EQ(zeri::test::curl_perform({.url = o.web_url("/static/css/x.css?v1")}).status, 200);
    auto css = zeri::test::curl_perform({.url = o.web_url("/static/css/x.css")});
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    // Serving a static file without a session does not start one.
    EXPECT_FALSE(css.header("set-cookie").has_value());
    EXPECT_EQ(zeri::test::curl_perform({.url = o.web_url("/static/")}).status, 404);
    EXPECT_EQ(zeri::test::curl_perform({.url = o.web_url("/nothing")}).status, 404);
    // Requests are logged whether refused, as the first two are, or admitted, as the last is.
    EXPECT_TRUE(log_has(o, " - INFO - zeri::ws::ip_filter - received new request from 127.0.0.1 , /v1/apps\n"));
    EXPECT_TRUE(log_has(o, " - INFO - zeri::ws::ip_filter - received new request from 127.0.0.1 , /v1?x=1\n"));
    EXPECT_TRUE(log_has(o, " - INFO - zeri::ws::ip_filter - received new request from 127.0.0.1 , /?v1\n"));
}

}  // namespace filters_test
