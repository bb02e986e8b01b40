// Reply helpers, header lists and method names of the light HTTP types.
#include <gtest/gtest.h>

#include "net/http.h"

// Named, not anonymous: the test files are compiled in batches.
namespace http_reply_test {

using namespace zeri;

// Bodies are compared as exact text, so a change in key order, spacing or escaping fails here even
// if the JSON stays equivalent.
TEST(NetHttpReply, EnvelopesAreCompactAndOrdered) {
    auto m = net::reply_message(404, "app \"x\" not found");
    EXPECT_EQ(m.status, 404u);
    EXPECT_EQ(m.body, R"({"code":404,"message":"app \"x\" not found"})");
    EXPECT_EQ(m.headers.get("Content-Type"), "application/json");

    // Inserting "b" before "a" shows that keys keep insertion order instead of being sorted.
    // Boost.JSON's own serializer would write 2.5 as 2.5E0, so the plain form expected below is
    // checked too.
    boost::json::object o;
    o["b"] = 1;
    o["a"] = 2.5;
    o["s"] = "\xe4\xb8\xad";
    auto d = net::reply_data(o);
    EXPECT_EQ(d.status, 200u);
    EXPECT_EQ(d.body, "{\"code\":200,\"data\":{\"b\":1,\"a\":2.5,\"s\":\"\xe4\xb8\xad\"}}");
    EXPECT_EQ(net::reply_list(boost::json::array{1, "x"}).body, R"({"code":200,"list":[1,"x"]})");
    // Unlike the helpers above, reply_json adds no envelope: 201 appears only in the status.
    EXPECT_EQ(net::reply_json(201, boost::json::array{}).body, "[]");
    EXPECT_EQ(net::reply_json(201, boost::json::array{}).status, 201u);
}

TEST(NetHttpReply, TextAndEmpty) {
    auto t = net::reply_text(400, "invalid request!");
    EXPECT_EQ(t.status, 400u);
    EXPECT_EQ(t.body, "invalid request!");
    EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(net::reply_text(200, "<p/>", "text/html").headers.get("content-type"), "text/html");
    // No default Content-Type is added when there is no body.
    auto e = net::reply_empty(404);
    EXPECT_EQ(e.status, 404u);
    EXPECT_TRUE(e.body.empty());
    EXPECT_TRUE(e.headers.items.empty());
}

TEST(NetHttpReply, HeadersIgnoreCaseAndKeepOrder) {
    net::Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("X-One", "1");
    // With duplicate names, get returns the first one added.
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.get("missing"), std::nullopt);
    h.set("SET-cookie", "c=3");  // replaces both
    // Three entries minus two cookies plus the new one leaves two; the replacement goes last and
    // keeps the spelling given to set.
    ASSERT_EQ(h.items.size(), 2u);
    EXPECT_EQ(h.items[0].first, "X-One");
    EXPECT_EQ(h.items[1], (std::pair<std::string, std::string>{"SET-cookie", "c=3"}));
}

TEST(NetHttpReply, MethodsAndParams) {
    for (auto m : {net::GET, net::HEAD, net::POST, net::PUT, net::DELETE, net::PATCH, net::OPTIONS})
        EXPECT_EQ(net::method_from_text(net::method_text(m)), m);
    EXPECT_EQ(net::method_from_text("get"), net::Method::OTHER);  // methods are case-sensitive
    EXPECT_EQ(net::method_from_text("PROPFIND"), net::Method::OTHER);
    net::Request req;
    req.params["app_name"] = "cam";
    EXPECT_EQ(req.param("app_name"), "cam");
    // A missing parameter reads as empty text, whereas a missing header gives nullopt.
    EXPECT_EQ(req.param("other"), "");
}

}  // namespace http_reply_test
