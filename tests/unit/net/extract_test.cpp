// Extractor refusals as a client sees them, compressed bodies included.
#include <gtest/gtest.h>

#include "core/json.h"
#include "net/app.h"
#include "net/extract.h"
#include "support/compress.h"
#include "support/curl.h"

namespace {

struct ExtractQuery {
    std::string name;
    std::uint16_t port = 0;
    std::optional<bool> on;
};

struct ExtractRec {
    std::string name;
    std::uint32_t port = 0;
    std::optional<std::string> note;
};

}  // namespace

ZERI_JSON_DESCRIBE(ExtractQuery, name, port, on);
ZERI_JSON_DESCRIBE(ExtractRec, name, port, note);

namespace {

using namespace zeri;
using test::CurlRequest;
using test::TestServer;

net::Task<net::Response> query_handler(net::Request& req) {
    auto q = net::query_record<ExtractQuery>(req);
    if (!q) co_return q.error();
    co_return net::reply_text(200, fmt::format("{}:{}:{}", q->name, q->port, q->on ? (*q->on ? "on" : "off") : "-"));
}

net::Task<net::Response> text_handler(net::Request& req) {
    auto t = net::text_body(req);
    if (!t) co_return t.error();
    co_return net::reply_text(200, *t);
}

net::Task<net::Response> json_handler(net::Request& req) {
    auto r = net::json_body<ExtractRec>(req);
    if (!r) co_return r.error();
    co_return net::reply_text(200, fmt::format("{}:{}:{}", r->name, r->port, r->note.value_or("-")));
}

net::Task<net::Response> value_handler(net::Request& req) {
    auto v = net::json_value(req);
    if (!v) co_return v.error();
    co_return net::reply_json(200, *v);
}

net::AppFactory extract_app() {
    return [] {
        net::App app;
        app.router.add(net::GET, "/query", query_handler);
        app.router.add(net::POST, "/text", text_handler);
        app.router.add(net::POST, "/json", json_handler);
        app.router.add(net::POST, "/value", value_handler);
        return app;
    };
}

struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string reply;          // exact reply body, or a prefix when `prefix` is set
    bool prefix = false;
};

void run_cases(const TestServer& srv, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlRequest req;
        req.method = c.method;
        req.url = srv.url(c.path);
        req.headers = c.headers;
        req.headers.push_back("Expect:");
        if (c.method != "GET") req.body = c.body;
        auto r = test::curl_perform(req);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, c.status);
        if (c.prefix) {
            EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
        } else {
            EXPECT_EQ(r.body, c.reply);
        }
        if (c.status != 200) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(NetExtract, QueryRecord) {
    TestServer srv(extract_app());
    run_cases(srv, {
        {"all fields", "GET", "/query?name=cam&port=80&on=true", {}, "", 200, "cam:80:on"},
        {"optional left out", "GET", "/query?port=80&name=cam", {}, "", 200, "cam:80:-"},
        {"decoded value", "GET", "/query?name=a%20b%2Fc&port=1", {}, "", 200, "a b/c:1:-"},
        {"missing", "GET", "/query?name=cam", {}, "", 400, "Query deserialize error: missing field `port`"},
        {"no query", "GET", "/query", {}, "", 400, "Query deserialize error: missing field `", true},
        {"duplicate", "GET", "/query?name=a&name=b&port=1", {}, "", 400,
         "Query deserialize error: duplicate field `name`"},
        {"wrong type", "GET", "/query?name=a&port=eighty", {}, "", 400, "Query deserialize error: ", true},
        {"out of range", "GET", "/query?name=a&port=70000", {}, "", 400, "Query deserialize error: ", true},
        {"bad bool", "GET", "/query?name=a&port=1&on=maybe", {}, "", 400, "Query deserialize error: ", true},
    });
}

TEST(NetExtract, TextBodyCharsetsAndSize) {
    TestServer srv(extract_app());
    run_cases(srv, {
        {"utf-8 by default", "POST", "/text", {}, "h\xc3\xa9llo", 200, "h\xc3\xa9llo"},
        {"utf-8 named, quoted", "POST", "/text", {"Content-Type: text/plain; charset=\"UTF-8\""}, "ok", 200, "ok"},
        {"bad utf-8", "POST", "/text", {}, "a\xff", 400, "", true},
        {"overlong utf-8", "POST", "/text", {"Content-Type: text/plain; charset=utf-8"}, "\xc0\xaf", 400, "", true},
        {"surrogate in utf-8", "POST", "/text", {}, "\xed\xa0\x80", 400, "", true},
        {"truncated utf-8", "POST", "/text", {}, "ab\xe2\x82", 400, "", true},
        {"ascii", "POST", "/text", {"Content-Type: text/plain; charset=us-ascii"}, "abc", 200, "abc"},
        {"not ascii", "POST", "/text", {"Content-Type: text/plain; charset=us-ascii"}, "\xe9", 400, "", true},
        {"latin1 to utf-8", "POST", "/text", {"Content-Type: text/plain; charset=iso-8859-1"}, "caf\xe9", 200,
         "caf\xc3\xa9"},
        {"latin1 alias", "POST", "/text", {"Content-Type: text/plain;charset=latin1"}, "\xe9t\xe9", 200,
         "\xc3\xa9t\xc3\xa9"},
        {"utf-8 alias passes no invalid text", "POST", "/text", {"Content-Type: text/plain; charset=\"ISO-10646/UTF8/\""},
         "a\xf6\x8f\x93\xa2", 400, "Payload is not valid iso-10646/utf8/ text"},
        {"unknown charset", "POST", "/text", {"Content-Type: text/plain; charset=x-no-such"}, "abc", 400, "", true},
        {"at the limit", "POST", "/text", {}, std::string(net::kTextBodyLimit, 'a'), 200,
         std::string(net::kTextBodyLimit, 'a')},
        {"over the limit", "POST", "/text", {}, std::string(net::kTextBodyLimit + 1, 'a'), 413, "", true},
    });
}

TEST(NetExtract, JsonBody) {
    TestServer srv(extract_app());
    const std::string ok = R"({"name":"cam","port":80})";
    std::string big = R"({"name":")" + std::string(net::kJsonBodyLimit, 'a') + R"(","port":1})";
    run_cases(srv, {
        {"plain", "POST", "/json", {"Content-Type: application/json"}, ok, 200, "cam:80:-"},
        {"with parameters", "POST", "/json", {"Content-Type: Application/JSON; charset=utf-8"}, ok, 200, "cam:80:-"},
        {"+json suffix", "POST", "/json", {"Content-Type: application/problem+json"}, ok, 200, "cam:80:-"},
        {"no content type", "POST", "/json", {"Content-Type:"}, ok, 400, "Content type error"},
        {"text/plain", "POST", "/json", {"Content-Type: text/plain"}, ok, 400, "Content type error"},
        {"jsonx", "POST", "/json", {"Content-Type: application/jsonx"}, ok, 400, "Content type error"},
        {"bare +json", "POST", "/json", {"Content-Type: application/+json"}, ok, 400, "Content type error"},
        {"no subtype", "POST", "/json", {"Content-Type: json"}, ok, 400, "Content type error"},
        {"type checked before size", "POST", "/json", {"Content-Type: text/plain"}, big, 400, "Content type error"},
        {"not json", "POST", "/json", {"Content-Type: application/json"}, "{bad", 400, "Json deserialize error: ",
         true},
        {"missing field", "POST", "/json", {"Content-Type: application/json"}, R"({"name":"cam"})", 400,
         "Json deserialize error: missing field `port`"},
        {"wrong type", "POST", "/json", {"Content-Type: application/json"}, R"({"name":"cam","port":"80"})", 400,
         "Json deserialize error: invalid type", true},
        {"duplicate key", "POST", "/json", {"Content-Type: application/json"},
         R"({"name":"a","name":"b","port":1})", 400, "Json deserialize error: ", true},
        {"trailing text", "POST", "/json", {"Content-Type: application/json"}, ok + "x", 400,
         "Json deserialize error: ", true},
        {"empty body", "POST", "/json", {"Content-Type: application/json"}, "", 400, "Json deserialize error: ", true},
        {"too large", "POST", "/json", {"Content-Type: application/json"}, big, 413, "", true},
        {"any json", "POST", "/value", {"Content-Type: application/json"}, R"([1, {"a": null}])", 200,
         R"([1,{"a":null}])"},
        {"text/json counts as json", "POST", "/value", {"Content-Type: text/json"}, "1", 200, "1"},
        {"any json refused", "POST", "/value", {"Content-Type: application/json"}, "[1,", 400,
         "Json deserialize error: ", true},
        {"any json wrong type", "POST", "/value", {"Content-Type: text/html"}, "1", 400, "Content type error"},
    });
}

// Limits hold for the decoded size: a small compressed body that expands past them is refused.
TEST(NetExtract, LimitsApplyAfterDecoding) {
    TestServer srv(extract_app());
    const std::string ok = R"({"name":"cam","port":80})";
    const std::string text_over(net::kTextBodyLimit + 1, 'a');
    const std::string json_over = R"({"name":")" + std::string(net::kJsonBodyLimit, 'a') + R"(","port":1})";
    const std::string bomb(16 * 1024 * 1024, '\0');  // far past every limit
    std::vector<Case> cases;
    for (auto [name, compress] : {std::pair{"gzip", &test::gzip_bytes}, std::pair{"deflate", &test::deflate_bytes},
                                  std::pair{"zstd", &test::zstd_bytes}}) {
        std::string enc = std::string("Content-Encoding: ") + name;
        std::string n = name;
        std::string small_bomb = compress(bomb);
        ASSERT_LT(small_bomb.size(), 100u * 1024);
        ASSERT_LT(compress(json_over).size(), net::kJsonBodyLimit / 100);
        cases.push_back({n + " json", "POST", "/json", {"Content-Type: application/json", enc}, compress(ok), 200,
                         "cam:80:-"});
        cases.push_back({n + " text", "POST", "/text", {enc}, compress("hello"), 200, "hello"});
        cases.push_back({n + " text over", "POST", "/text", {enc}, compress(text_over), 413, "", true});
        cases.push_back({n + " json over", "POST", "/json", {"Content-Type: application/json", enc},
                         compress(json_over), 413, "", true});
        cases.push_back({n + " bomb", "POST", "/json", {"Content-Type: application/json", enc}, small_bomb, 413, "",
                         true});
        cases.push_back({n + " corrupt", "POST", "/text", {enc}, "definitely not " + n, 400, "", true});
    }
    cases.push_back({"unknown encoding", "POST", "/text", {"Content-Encoding: lzma"}, "xyz", 415, "", true});
    run_cases(srv, cases);
}

TEST(NetExtract, HeaderParameters) {
    EXPECT_EQ(net::header_param("text/plain; charset=utf-8", "charset"), "utf-8");
    EXPECT_EQ(net::header_param("text/plain;CHARSET=\"a;b\"; x=1", "charset"), "a;b");
    EXPECT_EQ(net::header_param("text/plain; x=\"q\\\"z\"; charset=k", "x"), "q\"z");
    EXPECT_EQ(net::header_param("text/plain; x=\"q\\\"z\"; charset=k", "charset"), "k");
    EXPECT_EQ(net::header_param("form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "filename", false),
              "C:\\dir\\a.txt");
    EXPECT_EQ(net::header_param("text/plain", "charset"), std::nullopt);
    EXPECT_EQ(net::header_param("text/plain; flag; charset=x", "charset"), "x");
}

}  // namespace
