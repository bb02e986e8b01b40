// Static files below "/static": confinement, methods, types, streaming.
#include <gtest/gtest.h>

#include "net/app.h"
#include "net/static_files.h"
#include "support/curl.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace static_files_test {

using namespace zeri;
using test::CurlRequest;
using test::TestServer;

// Checks static file serving end to end: before a fixture test runs, a fresh directory tree is
// written and a server started whose router knows only "/" and whose fallback serves the "static"
// directory. The tests then send HTTP requests through curl and compare status, headers and body
// with what was written, including symlinks and a secret file that lead outside the served root.
// The last test needs no server and asks the type lookup directly.
class NetStaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("static/css/x.css", "body{color:red}");
        dir_.write("static/js/app.js", "let a = 1;");
        dir_.write("static/index.html", "<html></html>");
        // The explicit length of 10 keeps the two trailing NUL bytes; built from the bare literal,
        // the string would stop at the first of them and hold 8.
        dir_.write("static/img.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
        dir_.write("static/sp ace.txt", "spaced");
        dir_.write("static/sub/inner.json", "{}");
        dir_.write("static/noext", "raw");
        dir_.write("secret.txt", "top secret");
        big_.resize(5 * 1024 * 1024 + 7);
        // i * 7 alone repeats every 256 bytes, so the block number is added: byte 0 is 0 and byte
        // 65536 is 1. Blocks that were swapped, lost or sent twice would therefore show.
        for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 7 + i / 65536);
        dir_.write("static/big.bin", big_);
        auto s = dir_.path() / "static";
        // A relative link target resolves from the link's own directory, so "../secret.txt" is the
        // file beside the root, and "dir_out" is the root's parent.
        std::filesystem::create_symlink("../secret.txt", s / "link_out");
        std::filesystem::create_symlink("css/x.css", s / "link_in");
        std::filesystem::create_symlink("..", s / "dir_out");
        std::filesystem::create_symlink("/etc/hostname", s / "abs_out");
        root_ = s;
        srv_ = std::make_unique<TestServer>([root = root_] {
            net::App app;
            // Sessions are on so that the missing cookie checked in ServedWithTypes means
            // something.
            app.session = true;
            app.router.add(net::GET, "/", [](net::Request&) -> net::Task<net::Response> {
                co_return net::reply_text(200, "home");
            });
            // Reached when no route matches: the directory to serve, then the URL prefix it
            // answers for.
            app.fallback = net::static_files({root, "/static"});
            return app;
        });
    }

    test::CurlResponse call(const std::string& method, const std::string& path) {
        CurlRequest req;
        req.method = method;
        req.url = srv_->url(path);
        return test::curl_perform(req);
    }

    test::TempDir dir_;
    std::filesystem::path root_;
    std::string big_;
    // Declared last and so destroyed first: the server is gone before the directory it serves.
    std::unique_ptr<TestServer> srv_;
};

TEST_F(NetStaticFiles, ServedWithTypes) {
    struct Case {
        const char* path;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"/static/css/x.css", "text/css; charset=utf-8", "body{color:red}"},
        {"/static/css/x.css?v=3", "text/css; charset=utf-8", "body{color:red}"},
        {"/static/js/app.js", "text/javascript; charset=utf-8", "let a = 1;"},
        {"/static/index.html", "text/html; charset=utf-8", "<html></html>"},
        {"/static/sub/inner.json", "application/json; charset=utf-8", "{}"},
        {"/static/sp%20ace.txt", "text/plain; charset=utf-8", "spaced"},
        {"/static/noext", "application/octet-stream", "raw"},
        {"/static/link_in", "application/octet-stream", "body{color:red}"},  // inside the root: fine, typed by its name
        {"/static//css/./x.css", "text/css; charset=utf-8", "body{color:red}"},
    };
    // A query string leaves the type alone, "%20" is decoded before the lookup, and empty or "."
    // segments lead to the same file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call("GET", c.path);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), c.type);
        EXPECT_EQ(r.body, c.body);
    }
    auto png = call("GET", "/static/img.png");
    EXPECT_EQ(png.header("content-type"), "image/png");
    EXPECT_EQ(png.body.size(), 10u);
    // No session touched: no cookie.
    EXPECT_TRUE(png.header_all("set-cookie").empty());
}

TEST_F(NetStaticFiles, LargeFileStreamedIntact) {
    auto r = call("GET", "/static/big.bin");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("content-length"), std::to_string(big_.size()));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 5 MiB strings on a mismatch.
    EXPECT_TRUE(r.body == big_);
}

TEST_F(NetStaticFiles, HeadGivesLengthWithoutBody) {
    auto r = call("HEAD", "/static/css/x.css");
    EXPECT_EQ(r.status, 200);
    // "body{color:red}" is 15 bytes: HEAD announces the length GET would send.
    EXPECT_EQ(r.header("content-length"), "15");
    EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(r.body, "");
}

TEST_F(NetStaticFiles, ConfinedToTheRoot) {
    // Directories and missing files, climbs by plain and encoded "..", encoded slashes and
    // backslashes even where the decoded path would stay inside the root, NUL bytes, a malformed
    // escape, links that leave the root, and prefixes that differ in case or do not end at a
    // segment boundary.
    const char* refused[] = {
        "/static",
        "/static/",
        "/static/sub",
        "/static/sub/",
        "/static/missing.css",
        "/static/../secret.txt",
        "/static/css/../../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/css%2F..%2F..%2Fsecret.txt",
        "/static/css%2Fx.css",
        "/static/css%2fx.css",
        "/static/css%5Cx.css",
        "/static/css\\x.css",
        "/static/css/x.css%00",
        "/static/css/x.css%00.png",
        "/static/css/x%zz.css",
        "/static/link_out",
        "/static/dir_out/secret.txt",
        "/static/abs_out",
        "/staticx/css/x.css",
        "/Static/css/x.css",
    };
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        auto r = call("GET", path);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 404);
        // The same empty 404 for all of them, so a reply does not tell a forbidden path from a
        // missing one.
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(NetStaticFiles, OtherMethodsRefused) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, "/static/css/x.css").status, 405);
        // The method is judged before the file: a missing path gives 405 here, though GET would
        // give 404.
        EXPECT_EQ(call(method, "/static/missing").status, 405);
    }
    // Routes still come first, and a path outside the prefix is simply not found.
    EXPECT_EQ(call("GET", "/").body, "home");
    // The route on "/" takes GET only, so POST falls through to the fallback, where "/" lies
    // outside the prefix: 404, not 405.
    EXPECT_EQ(call("POST", "/").status, 404);
}

// The extension is matched without regard to case, and a name without one falls back to the
// generic binary type.
TEST(NetStaticContentType, ByExtension) {
    EXPECT_EQ(net::content_type_for("a/b.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(net::content_type_for("x.svg"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(net::content_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(net::content_type_for("x.m3u8"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(net::content_type_for("x"), "application/octet-stream");
}

}  // namespace static_files_test
