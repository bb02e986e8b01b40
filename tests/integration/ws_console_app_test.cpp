// The console's application, content and administration routes through the real binary with a
// logged-in session: forwarded to the real REST and configuration servers, the content file
// manager on disk (confined to the content nodes), chunked uploads, log downloads.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/console_session.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"

namespace ws_console_app_test {

namespace fs = std::filesystem;
using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::FakeEngine;
using zeri::test::FormPart;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// Gives the digest as 64 lower-case hex digits, so that a mismatch between two large files prints
// two short strings rather than their bytes.
std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // The width of two keeps the leading zero of small bytes: 10 becomes "0a", not "a", and the
    // digest keeps its fixed length.
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// All tests of the suite share one server, one fake engine and one directory tree, so what a test
// changes is seen by the tests after it. A test therefore has to use names of its own for what it
// creates, and put back what it takes from the common tree.
class ConsoleApp : public ::testing::Test {
protected:
    // The engine comes first because its port goes into the server's options. Plain files travel
    // with the options and are there when the server starts. The links, FIFOs and the extra
    // directory can't be written as pairs of path and text, so they are added to the server's
    // directory once it exists.
    static void SetUpTestSuite() {
        engine_ = std::make_unique<FakeEngine>();
        OrvaneOptions opts;
        opts.engine_port = engine_->port();
        // Puts the test session key into the server's configuration, so that the cookie sent by
        // web() and upload() counts as a logged-in session.
        opts.edit = [](boost::json::object& server, boost::json::object&) {
            zeri::test::set_console_session_key(server);
        };
        // one node, named by a path relative to the working directory
        opts.files = {
            {"conf/content.json", R"([{"name":"media","path":"content"}])"},
            {"content/a.txt", "aaa"},
            {"content/sub/b.txt", "b"},
            {"outside/secret.txt", "secret"},
            {"logs/sample.log", std::string(10000, 'L')},
            {"logs/empty.log", ""},
        };
        orvane_ = std::make_unique<Orvane>(opts);
        const fs::path d = orvane_->dir();
        // Two links inside the node lead out of it, one to a directory and one to a file. The
        // tests use them to tell a check of the path's text from a check of where the path really
        // ends.
        fs::create_symlink(d / "outside", d / "content/escape");
        fs::create_symlink(d / "outside/secret.txt", d / "content/escape.txt");
        // The target is never created, so this link exists while whatever follows it finds
        // nothing.
        fs::create_symlink(d / "content/nothing", d / "content/dangling");
        // Opening a FIFO for reading blocks until a writer comes, so code that opened it before
        // looking at its type would hang rather than fail.
        ASSERT_EQ(::mkfifo((d / "content/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((d / "logs/fifo.log").c_str(), 0600), 0);
        // A log name that really leads to the server's configuration, and below it a directory
        // with a log name: neither may be served as a log.
        fs::create_symlink(d / "conf/server.json", d / "logs/link.log");
        fs::create_directories(d / "logs/sub.log");
    }
    static void TearDownTestSuite() {
        // The server goes before the engine, so the port it was configured with stays served for
        // as long as it runs.
        orvane_.reset();
        engine_.reset();
    }
    static Orvane& o() { return *orvane_; }
    static fs::path dir() { return orvane_->dir(); }

    static std::string cookie() {
        return "Cookie: id=" + zeri::test::console_session_cookie();
    }
    // The path is passed on as it is, so callers percent-encode what needs it. Without a body no
    // Content-Type is sent, and with `logged_in` false the cookie is left out, which is how a
    // missing session is tested.
    static CurlResponse web(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
                            bool logged_in = true) {
        CurlRequest req;
        req.method = std::move(method);
        req.url = o().web_url(path);
        if (logged_in) req.headers.push_back(cookie());
        if (body) {
            req.headers.push_back("Content-Type: application/json");
            req.body = std::move(body);
        }
        return zeri::test::curl_perform(req);
    }
    static CurlResponse upload(std::vector<FormPart> parts) {
        CurlRequest req;
        req.method = "POST";
        req.url = o().web_url("/v1/content/file/upload");
        req.headers.push_back(cookie());
        req.form = std::move(parts);
        req.timeout = std::chrono::seconds(60);
        return zeri::test::curl_perform(req);
    }
    // Sends one chunk as a form of its own. `index` counts from 0, so the last chunk of three has
    // index 2. Nothing appears under the final name until merge() is called with the same file
    // name and directory.
    static CurlResponse chunk(std::string_view file_name, std::string_view target_dir, int index, int total,
                              std::string bytes) {
        return upload({
            {.name = "chunk", .data = std::move(bytes), .filename = "blob", .content_type = "application/octet-stream"},
            {.name = "chunk_index", .data = std::to_string(index)},
            {.name = "total_chunks", .data = std::to_string(total)},
            {.name = "file_name", .data = std::string(file_name)},
            {.name = "dir", .data = std::string(target_dir)},
        });
    }
    // Both names go into the JSON text unescaped, so they must hold no quote, backslash or control
    // character. `total` is the number of chunks to join, not a size in bytes.
    static CurlResponse merge(std::string_view file_name, std::string_view target_dir, long long total) {
        return web("POST", "/v1/content/file/merge",
                   fmt::format(R"({{"file_name":"{}","dir":"{}","total_chunks":{}}})", file_name, target_dir, total));
    }
    // Returns the object by value, and throws if the body is not a JSON object. Callers that loop
    // over a member first bind the result to a variable, because a temporary would be gone before
    // the loop body runs.
    static boost::json::object json_of(const CurlResponse& r) { return boost::json::parse(r.body).as_object(); }

    // Static, so that they outlive the single test: they are filled in SetUpTestSuite() and
    // emptied in TearDownTestSuite().
    static inline std::unique_ptr<FakeEngine> engine_;
    static inline std::unique_ptr<Orvane> orvane_;
};

// ---- forwarded to the REST server ---------------------------------------------------------------

TEST_F(ConsoleApp, ApplicationsAndTheirSettingsGoThroughTheRestServer) {
    EXPECT_EQ(web("GET", "/v1/apps", std::nullopt, false).status, 401);

    auto add = web("POST", "/v1/app", R"({"app_name":"cam","source_type":"rtmp_push","app_type":"live"})");
    ASSERT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(add.body, message(200, "add app success"));
    EXPECT_TRUE(o().exists("conf/cam/application.json"));
    // The name alone makes a duplicate: this request writes the source type in another case and
    // has no app_type, and still gets 409.
    EXPECT_EQ(web("POST", "/v1/app", R"({"app_name":"cam","source_type":"RTMP_PUSH"})").body,
              message(409, "duplicated app name"));

    auto list = web("GET", "/v1/apps");
    ASSERT_EQ(list.status, 200) << list.body;
    bool listed = false;
    const auto apps = json_of(list);
    for (const auto& a : apps.at("list").as_array()) listed = listed || a.at("name") == "cam";
    EXPECT_TRUE(listed) << list.body;
    // A type that is not supported is answered with 404, not with an empty list.
    EXPECT_EQ(web("GET", "/v1/apps?type=VOD").body, message(404, "the app type is not supported"));

    auto input = web("GET", "/v1/apps/cam/input/setting");
    ASSERT_EQ(input.status, 200) << input.body;
    EXPECT_EQ(input.header("Cache-Control"), "no-store");
    auto saved = web("POST", "/v1/apps/cam/input/setting", R"({"gop":false,"stream_timeout":42})");
    EXPECT_EQ(saved.body, message(200, "save app input setting success"));
    EXPECT_EQ(saved.header("Cache-Control"), "no-store");
    // The new value may become readable only after the save was answered, so the read is repeated.
    // The status is checked before the body is taken apart, since an error body need not have
    // `data` and at() would throw.
    EXPECT_TRUE(zeri::test::eventually([&] {
        auto again = web("GET", "/v1/apps/cam/input/setting");
        return again.status == 200 && json_of(again).at("data").at("stream_timeout") == 42;
    }));
    // A value of the wrong type counts as missing: gop is present here, but as the number 1
    // instead of a boolean.
    EXPECT_EQ(web("POST", "/v1/apps/cam/input/setting", R"({"gop":1})").body,
              message(400, "the property gop is missing"));
    // The path is given and is a string, yet "/" gets the same answer as a path that is absent.
    EXPECT_EQ(web("POST", "/v1/apps/cam/record/setting",
                  R"({"enable":true,"fmp4":false,"max_segment_duration":1,"max_days":2,"path":"/"})")
                  .body,
              message(400, "the property 'path' is missing"));
    EXPECT_EQ(web("GET", "/v1/apps/nope/nvr/setting").body, message(404, "the app is not exist"));
    // %2E%2E decodes to "..", which is refused as a name with 400, before it could count as an
    // unknown application, which gives 404 as in the line above.
    EXPECT_EQ(web("GET", "/v1/apps/%2E%2E/nvr/setting").body, message(400, "invalid request!"));

    // An application without events gives an empty first page with status 200. Only a missing
    // parameter, as in the next request, is an error.
    auto events = web("GET", "/v1/apps/cam/event?stream_name=s&category=c&date=20240101&start_time=0&end_time=1");
    ASSERT_EQ(events.status, 200) << events.body;
    EXPECT_EQ(events.body, R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");
    EXPECT_EQ(web("GET", "/v1/apps/cam/event?category=c").body,
              message(400, "the query parameter stream_name is missing"));

    EXPECT_EQ(web("DELETE", "/v1/apps/cam").body, message(200, "delete app success"));
    // The directory may go after the reply. Waiting for that means the second delete below meets
    // an application that is completely gone.
    EXPECT_TRUE(zeri::test::eventually([&] { return !o().exists("conf/cam"); }));
    EXPECT_EQ(web("DELETE", "/v1/apps/cam").body, message(404, "the application referred is not exist"));

    // the console's own send lines, with the encoded URL
    EXPECT_TRUE(zeri::test::eventually([&] {
        // The closing line break is part of the search, so the logged URL has to end right after
        // the application's name. The port shows that the request went to the REST server.
        return o().read("logs/zeri-access.log")
                   .find(fmt::format(" - INFO - zeri::ws::app::delete - send request to Orvane Rest Server : delete "
                                     "http://127.0.0.1:{}/v1/apps/cam\n",
                                     o().rest_port())) != std::string::npos;
    }));
}

// Each body breaks one rule of form or range, and all of them get the same general 400 instead of
// a message that names the property.
TEST_F(ConsoleApp, SettingSavesAreCheckedBeforeTheRestServerIsAsked) {
    // refused here whatever the REST server would say
    EXPECT_EQ(web("POST", "/v1/server/tcpPort", R"({"http":{"host":"h","port":70000}})").body,
              message(400, "invalid request!"));
    // Valid JSON, but an array where an object is expected.
    EXPECT_EQ(web("POST", "/v1/server/gb28181", "[]").body, message(400, "invalid request!"));
    EXPECT_EQ(web("POST", "/v1/server/logFile/setting", R"({"keep_max_days":-1})").body,
              message(400, "invalid request!"));
    // Within a URL, x@y would be read as user x at host y, so such a text is not accepted as an
    // address. The empty date and times are not what the message tells apart.
    EXPECT_EQ(web("POST", "/v1/server/syncRecordingFile",
                  R"({"ip_addr":"x@y","port":80,"app_name":"a","stream_name":"s","date":"","start_time":"","end_time":""})")
                  .body,
              message(400, "invalid request!"));
}

// ---- content file manager -----------------------------------------------------------------------

TEST_F(ConsoleApp, ListsADirectoryOfANodeAndNothingOutside) {
    auto r = web("GET", "/v1/content/files/1?dir=content");
    ASSERT_EQ(r.status, 200) << r.body;
    auto m = json_of(r);
    std::set<std::string> names;
    for (const auto& e : m.at("list").as_array()) {
        names.insert(std::string(e.at("name").as_string()));
        if (e.at("name") == "escape.txt") {
            // The size is that of the link itself, which is the length of the path it holds.
            // Following the link would give 6, the length of "secret".
            EXPECT_EQ(e.at("size"), fs::read_symlink(dir() / "content/escape.txt").string().size());
        }
        if (e.at("name") == "a.txt") {
            EXPECT_EQ(e.at("size"), 3);
            // Only the length is checked, since the time differs from run to run; a date and time
            // written to the second, with one separator between them, has 19 characters.
            EXPECT_EQ(e.at("modified").as_string().size(), 19u);
        }
        if (e.at("name") == "sub") {
            EXPECT_EQ(e.at("is_directory"), true);
        }
    }
    // no FIFO, no dangling link
    EXPECT_EQ(names.count("fifo"), 0u);
    // Unlike escape.txt, whose target exists, a link that leads nowhere is left out of the list
    // altogether.
    EXPECT_EQ(names.count("dangling"), 0u);
    EXPECT_EQ(names.count("a.txt"), 1u);
    // Empty because the listed directory is the node's root.
    EXPECT_EQ(m.at("relative_path"), "");
    EXPECT_EQ(m.at("sep"), "/");

    // outside the nodes the listing is refused like a directory that can not be read
    const std::string refused = message(404, "can not read file list from the directory");
    struct Case {
        std::string dir;
        long status;
        std::string body;
    };
    // A node may be named relative to the working directory or by its absolute path. The refused
    // ones climb out with "..", name another directory outright or pass through a link. An empty
    // `dir` gives HTTP status 404 while the code in its body is 500, so both are pinned. An empty
    // expected body means that only the status is compared.
    const Case cases[] = {
        {"content/sub", 200, ""},
        {dir().string() + "/content", 200, ""},
        {"content/..", 404, refused},
        {"content/../outside", 404, refused},
        {"outside", 404, refused},
        {"content/escape", 404, refused},
        {"%2Fetc", 404, refused},
        {"content/a.txt", 404, message(404, "can not read file list from the directory")},
        {"content/none", 404, message(404, "can not read file list from the directory")},
        {"", 404, R"({"code":500,"message":"internal error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The directory is appended as it stands, so the table holds it already encoded: %2Fetc
        // arrives as /etc.
        auto got = web("GET", "/v1/content/files/1?dir=" + c.dir);
        EXPECT_EQ(got.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(got.body, c.body);
        }
    }
    // Leaving out the parameter is a bad request, unlike an empty one, which gives 404 above.
    EXPECT_EQ(web("GET", "/v1/content/files/1").status, 400);
}

TEST_F(ConsoleApp, DirectoriesAndDeletionStayInsideTheNodes) {
    auto made = web("POST", "/v1/content/dir", R"({"full_dir":"content/made"})");
    EXPECT_EQ(made.body, message(200, "add new directory success!"));
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "content/made").c_str(), &st), 0);
    // The mask drops the file type and the set-id and sticky bits, so only the nine permission
    // bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":"content/made"})").body,
              message(409, "directory is already exist!"));
    // a node's root exists too, although its parent lies outside every node
    for (const std::string& root : {std::string("content"), std::string("content/"), dir().string() + "/content"})
        EXPECT_EQ(web("POST", "/v1/content/dir", fmt::format(R"({{"full_dir":"{}"}})", root)).body,
                  message(409, "directory is already exist!"))
            << root;
    // A plain file of that name is not "already exist": 409 is kept for directories, and this
    // gives 500.
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":"content/a.txt"})").body,
              message(500, "add directory fail,internal error"));
    // Only the last component is created. With "no" missing, nothing is made and the answer is
    // 500.
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":"content/no/such"})").body,
              message(500, "add directory fail,internal error"));
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":"outside/x"})").body,
              message(403, "add directory fail,internal error"));
    // The text of this path lies inside the node, but its parent is a link, so the place it really
    // leads to decides.
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":"content/escape/x"})").body,
              message(403, "add directory fail,internal error"));
    // One check covers both refusals, because content/escape/x would end up as this same path.
    EXPECT_FALSE(fs::exists(dir() / "outside/x"));
    EXPECT_EQ(web("POST", "/v1/content/dir", R"({"full_dir":5})").body,
              message(400, "invalid request, the parameter 'full_dir' is missing!"));

    // a tree with a link out of it: the link goes, what it points at stays
    fs::create_directories(dir() / "content/made/deep");
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the tree is deleted.
    std::ofstream(dir() / "content/made/deep/f.txt") << "f";
    fs::create_symlink(dir() / "outside", dir() / "content/made/deep/out");
    o().tmp().write("content/single.txt", "s");

    struct Case {
        std::string query;
        long status;
        std::string body;
    };
    // The order matters. single.txt is first refused as a directory, which must leave it in place
    // for its deletion as a file, and the link "escape" is deleted only after the case that goes
    // through it. The node's own root is refused in three spellings: plain, absolute with a
    // trailing slash, and with "/.". A wrong `is_file` gives 500 and deletes nothing, and a value
    // such as 1 is no boolean and gives 400.
    const Case cases[] = {
        {"is_file=true&file=", 400, message(400, "")},
        {"is_file=true&file=content/none", 404, message(404, "the content file is not exist")},
        {"is_file=false&file=content/dangling", 404, message(404, "the content file is not exist")},
        {"is_file=true&file=content/sub", 500, message(500, "delete content file fail,internal error")},
        {"is_file=false&file=content/single.txt", 500, message(500, "delete directory fail,internal error")},
        {"is_file=true&file=content/../outside/secret.txt", 403, message(403, "delete content file fail,internal error")},
        {"is_file=true&file=content/escape/secret.txt", 403, message(403, "delete content file fail,internal error")},
        {"is_file=false&file=content", 403, message(403, "delete directory fail,internal error")},
        {"is_file=false&file=" + dir().string() + "/content/", 403, message(403, "delete directory fail,internal error")},
        {"is_file=false&file=content/.", 403, message(403, "delete directory fail,internal error")},
        {"is_file=true&file=content/single.txt", 200, message(200, "delete content file success!")},
        {"is_file=false&file=content/made", 200, message(200, "delete directory success!")},
        {"is_file=false&file=content/escape", 200, message(200, "delete directory success!")},
        {"is_file=1&file=content/a.txt", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = web("DELETE", "/v1/content/file?" + c.query);
        EXPECT_EQ(got.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(got.body, c.body);
        }
    }
    EXPECT_FALSE(fs::exists(dir() / "content/made"));
    // Looks at the link itself, so a link left behind would show even if its target had been
    // deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "content/escape")));
    // Two deletions met links to this directory, one inside "made" and "escape" itself, and
    // neither may have reached through.
    EXPECT_EQ(zeri::test::read_whole_file(dir() / "outside/secret.txt"), "secret");
    EXPECT_TRUE(fs::exists(dir() / "content/a.txt"));
    EXPECT_TRUE(fs::is_directory(dir() / "content"));
    // put the link back for the other tests
    fs::create_symlink(dir() / "outside", dir() / "content/escape");
}

TEST_F(ConsoleApp, NamesFromTheBrowserForgeNoLogLines) {
    // each name carries a line break and a whole log line after it
    const std::string stamp = "2026-12-15T00:00:00.000000000+00:00";
    // The tag tells the routes apart in the log: A is the log download, B the listing, C the
    // deletion, D the new directory and E the upload.
    auto forged = [&](char tag) { return "\n" + stamp + " - ERROR - zeri - FORGED-LINE-" + tag; };
    auto encoded = [](std::string text) {
        std::string out;
        // Encodes just the characters of these names that a URL can't carry as they are. A plain
        // "+" in a query may be read as a space, which would change the time zone part of the
        // stamp and make the search below miss it.
        for (char c : text) out += c == '\n' ? "%0A" : c == ' ' ? "%20" : c == '+' ? "%2B" : std::string(1, c);
        return out;
    };
    // a directory outside the nodes whose name holds the line break
    fs::create_directories(dir() / ("outside/x" + forged('B')));

    EXPECT_EQ(web("GET", "/v1/server/logFile/x" + encoded(forged('A'))).status, 500);
    EXPECT_EQ(web("GET", "/v1/server/logFile/nul%00byte").status, 500);
    EXPECT_EQ(web("GET", "/v1/content/files/1?dir=outside/x" + encoded(forged('B'))).status, 404);
    EXPECT_EQ(web("DELETE", "/v1/content/file?is_file=true&file=content/none" + encoded(forged('C'))).status, 404);
    // serialize() writes the line break as an escape within the JSON string, and the server's
    // parser turns it back into a real one.
    EXPECT_EQ(web("POST", "/v1/content/dir", boost::json::serialize(boost::json::object{{"full_dir", "outside/y" + forged('D')}}))
                  .status,
              403);
    // A form field carries raw bytes, so this name is sent without any encoding.
    EXPECT_EQ(chunk("z" + forged('E'), "content", 0, 1, "bytes").status, 403);

    // In the log the break has to appear as two characters, a backslash and an "n", with the rest
    // of the name following on the same line.
    const std::string escaped = "\\n" + stamp + " - ERROR - zeri - FORGED-LINE-";
    // Shows first that all five names did reach the log. Without it the search for forged lines
    // below would also pass if nothing had been logged.
    EXPECT_TRUE(zeri::test::eventually([&] {
        const std::string log = o().read("logs/zeri-access.log");
        for (char tag : {'A', 'B', 'C', 'D', 'E'})
            if (log.find(escaped + tag) == std::string::npos) return false;
        return log.find("nul\\x00byte") != std::string::npos;
    })) << o().read("logs/zeri-access.log");
    for (const char* file : {"logs/zeri-access.log", "logs/zeri-error.log"}) {
        const std::string log = o().read(file);
        // A raw zero byte would make many tools treat the log as binary; the name has to appear
        // with the text \x00 instead.
        EXPECT_EQ(log.find('\0'), std::string::npos) << file;
        std::istringstream lines(log);
        // The stamp is a fixed time that the server's own lines do not carry, so a line that
        // starts with it can only come from a break that got through.
        for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with(stamp)) << file << ": " << line;
    }
}

TEST_F(ConsoleApp, HundredMebibytesInChunksOutOfOrderWithOneResent) {
    constexpr std::size_t kSize = 100u << 20;
    constexpr std::size_t kChunk = 8u << 20;
    std::string data(kSize, '\0');
    std::mt19937_64 rng(20240314);
    // The size is a multiple of 8, so the loop fills the whole buffer. Random content makes a lost
    // or swapped chunk change the digest, which a repeated pattern could hide.
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
        const auto v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    // Rounds up: 100 MiB in chunks of 8 MiB is 12.5, so 13 chunks. Indexes 0 to 11 are full and
    // chunk 12 holds the last 4 MiB, where substr() stops at the end of the data.
    const int total = static_cast<int>((kSize + kChunk - 1) / kChunk);
    std::vector<int> order(total);
    for (int i = 0; i < total; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    // chunk 5 first goes with the wrong bytes, then again with the right ones
    ASSERT_EQ(chunk("big.bin", "content", 5, total, std::string(1000, 'x')).body, message(200, "upload file success"));
    // Chunk 5 is already stored with 1000 wrong bytes, so sending it here has to replace them. If
    // it were appended, the merged file would be 1000 bytes too long.
    for (int i : order) {
        auto r = chunk("big.bin", "content", i, total, data.substr(static_cast<std::size_t>(i) * kChunk, kChunk));
        ASSERT_EQ(r.body, message(200, "upload file success")) << i << " " << r.error;
    }
    auto merged = merge("big.bin", "content", total);
    ASSERT_EQ(merged.body, message(200, "upload file success"));
    EXPECT_EQ(fs::file_size(dir() / "content/big.bin"), kSize);
    EXPECT_EQ(sha256(zeri::test::read_whole_file(dir() / "content/big.bin")), sha256(data));
    // merged chunks are gone: a second merge finds none
    EXPECT_EQ(merge("big.bin", "content", 1).body, message(500, "merge file fail"));
    fs::remove(dir() / "content/big.bin");
}

TEST_F(ConsoleApp, AFailedMergeLeavesTheOldFileAsItWas) {
    o().tmp().write("content/keep.bin", "old bytes");
    ASSERT_EQ(chunk("keep.bin", "content", 0, 3, "zero").body, message(200, "upload file success"));
    ASSERT_EQ(chunk("keep.bin", "content", 2, 3, "two").body, message(200, "upload file success"));
    // Chunks 0 and 2 are there but 1 is not, so the merge of three fails, and it must do so
    // without touching the file that already bears the name.
    EXPECT_EQ(merge("keep.bin", "content", 3).body, message(500, "merge file fail"));
    EXPECT_EQ(zeri::test::read_whole_file(dir() / "content/keep.bin"), "old bytes");
    // nothing was taken: the missing chunk completes the upload
    ASSERT_EQ(chunk("keep.bin", "content/", 1, 3, "one").body, message(200, "upload file success"));
    // The three chunks were sent to "content" and "content/", and the merge names the absolute
    // path. All three spellings have to lead to the same upload.
    EXPECT_EQ(merge("keep.bin", dir().string() + "/content", 3).body, message(200, "upload file success"));
    // Joined by index, not by arrival: the chunks came in the order 0, 2, 1.
    EXPECT_EQ(zeri::test::read_whole_file(dir() / "content/keep.bin"), "zeroonetwo");

    // a directory where the file would go: refused, the directory untouched
    fs::create_directories(dir() / "content/adir/inner");
    ASSERT_EQ(chunk("adir", "content", 0, 1, "x").body, message(200, "upload file success"));
    EXPECT_EQ(merge("adir", "content", 1).body, message(500, "merge file fail"));
    // Looks at the inner directory, since a replaced or emptied "adir" would have lost it.
    EXPECT_TRUE(fs::is_directory(dir() / "content/adir/inner"));
    // no leftovers beside the final files
    for (const auto& e : fs::directory_iterator(dir() / "content"))
        EXPECT_FALSE(zeri::json::temp_name_owner(e.path().filename().string())) << e.path();

    // Zero chunks is a valid merge and makes an empty file, with nothing uploaded before.
    EXPECT_EQ(merge("empty.bin", "content", 0).body, message(200, "upload file success"));
    EXPECT_EQ(fs::file_size(dir() / "content/empty.bin"), 0u);
    // A fraction is no count of chunks and is answered like an absent value.
    EXPECT_EQ(web("POST", "/v1/content/file/merge", R"({"file_name":"x","dir":"content","total_chunks":2.5})").body,
              message(400, "invalid request, the total_chunks is missing!"));
    EXPECT_EQ(web("POST", "/v1/content/file/merge", R"({"dir":"content","total_chunks":1})").body,
              message(400, "invalid request, the file_name is missing!"));
}

TEST_F(ConsoleApp, UploadRefusals) {
    struct Case {
        const char* name;
        std::string file_name;
        std::string target;
        const char* index;
        long status;
        std::string body;
    };
    // Names and places that are not allowed give 403, and an index out of range gives 400. A file
    // name has to be a single component, so one with a slash or ".." is refused even though the
    // directory is valid.
    const Case cases[] = {
        {"name with a slash", "../x", "content", "0", 403, message(403, "upload file fail")},
        {"dot dot", "..", "content", "0", 403, message(403, "upload file fail")},
        {"directory outside", "x", "outside", "0", 403, message(403, "upload file fail")},
        {"through a link", "x", "content/escape", "0", 403, message(403, "upload file fail")},
        {"climbing", "x", "content/../outside", "0", 403, message(403, "upload file fail")},
        {"index too large", "x", "content", "70000", 400, ""},
        {"negative index", "x", "content", "-1", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = upload({
            {.name = "chunk", .data = "bytes", .filename = "blob"},
            {.name = "chunk_index", .data = c.index},
            {.name = "total_chunks", .data = "1"},
            {.name = "file_name", .data = c.file_name},
            {.name = "dir", .data = c.target},
        });
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // A merge of zero chunks needs no upload and succeeds for a good name, so here nothing but the
    // name or the directory can be the reason for the refusal.
    EXPECT_EQ(merge("../x", "content", 0).body, message(403, "merge file fail"));
    EXPECT_EQ(merge("x", "content/escape", 0).body, message(403, "merge file fail"));
    EXPECT_FALSE(fs::exists(dir() / "outside/x"));

    // a form without `dir`, and bodies that are no form
    auto no_dir = upload({{.name = "chunk", .data = "b", .filename = "blob"},
                          {.name = "chunk_index", .data = "0"},
                          {.name = "total_chunks", .data = "1"},
                          {.name = "file_name", .data = "x"}});
    EXPECT_EQ(no_dir.status, 400);
    // This error is plain text, not the JSON message of the other refusals.
    EXPECT_EQ(no_dir.body, "Multipart error: missing field `dir`");
    CurlRequest plain;
    plain.method = "POST";
    plain.url = o().web_url("/v1/content/file/upload");
    plain.headers = {cookie(), "Content-Type: text/plain"};
    plain.body = "hello";
    // A body of another type is 415, while one that claims to be a form but is broken, as in the
    // next request, is 400.
    EXPECT_EQ(zeri::test::curl_perform(plain).status, 415);
    plain.headers = {cookie(), "Content-Type: multipart/form-data; boundary=zz"};
    // The body breaks off inside its only part: the closing "--zz--" never comes.
    plain.body = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb";
    EXPECT_EQ(zeri::test::curl_perform(plain).status, 400);
}

TEST_F(ConsoleApp, AChunkOverHttp2ReachesTheSpoolToo) {
    CurlRequest req;
    req.method = "POST";
    req.url = o().web_url("/v1/content/file/upload");
    req.headers.push_back(cookie());
    // Speaks HTTP/2 from the first byte, without an upgrade from HTTP/1.1.
    req.version = zeri::test::HttpVersion::Http2PriorKnowledge;
    req.form = {
        {.name = "chunk", .data = "over h2", .filename = "blob"},
        {.name = "chunk_index", .data = "0"},
        {.name = "total_chunks", .data = "1"},
        {.name = "file_name", .data = "h2.txt"},
        {.name = "dir", .data = "content"},
    };
    auto r = zeri::test::curl_perform(req);
    // 20 stands for HTTP/2. Without this check a fall back to HTTP/1.1 would pass unnoticed and
    // the test would repeat the others.
    EXPECT_EQ(r.http_version, 20);
    EXPECT_EQ(r.body, message(200, "upload file success"));
    EXPECT_EQ(merge("h2.txt", "content", 1).body, message(200, "upload file success"));
    EXPECT_EQ(zeri::test::read_whole_file(dir() / "content/h2.txt"), "over h2");
}

// ---- log download -----------------------------------------------------------------------------

TEST_F(ConsoleApp, LogFilesDownloadFromLogsOnly) {
    auto r = web("GET", "/v1/server/logFile/sample.log");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(10000, 'L'));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=sample.log");
    // An empty log is a successful download with an empty body, not a file that can't be accessed.
    auto empty = web("GET", "/v1/server/logFile/empty.log");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    const std::string refused = message(500, "file can not be accessed");
    // The names are already encoded for the URL. With %2F the slash stays inside one path segment
    // and appears only after decoding. The others are a link, a FIFO, a directory, a file that
    // does not exist, names with a zero byte or a line break, and one that begins with two dots.
    for (const char* name : {"..%2Fconf%2Fserver.json", "%2E%2E", "link.log", "fifo.log", "sub.log", "none.log",
                             "a%00b", "a%0Ab", "..conf"}) {
        SCOPED_TRACE(name);
        auto got = web("GET", std::string("/v1/server/logFile/") + name);
        EXPECT_EQ(got.status, 500);
        EXPECT_EQ(got.body, refused);
    }
    // The browser gets one answer for all these names; the log is where the refused name can be
    // found, and it is polled because the line may be written after the reply.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o().read("logs/zeri-access.log").find("the file can not be accessed none.log") != std::string::npos;
    }));
}

}  // namespace ws_console_app_test
