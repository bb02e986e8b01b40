// The console's video-on-demand routes through the real binary: file browser and links,
// settings, audience figures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/session_seal.h"
#include "support/md5.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ws_vod_test {

namespace fs = std::filesystem;
using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// 64 bytes, so the test can seal a logged-in session of its own.
constexpr const char* kSessionKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// Builds an application document. `storage_dir` goes in as raw JSON text, so a caller brings the
// quotes itself: `"store"` with quotes gives a string, while a bare 5 gives a number, the wrong
// type that vodbad is made of. `extra` lands right after the `ts` object and must therefore begin
// with a comma; `,"ts":{}` gives the document a second `ts` key. The doubled braces are fmt's way
// of writing a single one.
std::string vod_doc(std::string_view storage_dir, bool token = false, std::string_view extra = "") {
    return fmt::format(
        R"({{"app_type":"vod","source_type":"FILE","created":"20240102030405","storage_dir":{},)"
        R"("hls":{{"segment_duration":10000,"cross_domain":true,"cdn_origin":false,"version":3}},)"
        R"("security":{{"ip_white_list":"","ip_black_list":"","token_protect":{},"shared_key":"sekret","callback_url":""}},)"
        R"("ts":{{"scan_interval":0}}{}}})",
        storage_dir, token ? "true" : "false", extra);
}

// Uses the time zone of the test process, so comparing it with a time the server wrote holds only
// while both run in the same zone.
std::string local_text(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Boost.JSON walks an object in the order its keys were inserted, so comparing this vector checks
// the order of the keys as well as their names.
std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}

// A POST to one application's route and the answer it gets.
struct PostCase {
    // Goes into the URL as it stands, so a name with special characters has to be percent-encoded
    // here, as in %2E%2E for two dots.
    const char* app;
    std::string body;
    long status;
    // The whole expected body, compared letter for letter.
    std::string reply;
};

// One server serves every test of the suite, along with its files and its log. Tests that write
// therefore use application names of their own (vodsave, vodkeep, vodmove and so on) and leave
// `store` alone, because the listing test counts its entries exactly.
class ConsoleVod : public ::testing::Test {
protected:
    // Runs once, before the first test. The links are made after the server object exists because
    // their absolute targets are built from its directory.
    static void SetUpTestSuite() {
        OrvaneOptions opts;
        opts.edit = [](boost::json::object& server, boost::json::object&) {
            // The server gets the key this test knows; without it the cookies sealed in cookie()
            // would not open and the requests would count as not logged in.
            server["web_server"].as_object()["session_key"] = kSessionKey;
        };
        std::string many;
        // Each odd entry serves a refusal: vodbad has a number as its storage directory, empty_app
        // is a directory with no document, no_version lacks `version` under `hls`, and twice holds
        // `ts` two times. `storemore` shares its first letters with `store`, which catches a check
        // that compares only the beginning of a path. `outside` is reached through links alone.
        opts.files = {
            {"conf/vod1/application.json", vod_doc(R"("store")")},
            {"conf/vodtok/application.json", vod_doc(R"("store")", true)},
            {"conf/vodbad/application.json", vod_doc("5")},
            {"conf/live1/application.json",
             R"({"app_type":"live","source_type":"RTMP_PUSH","storage_dir":"store","hls":{},"security":{}})"},
            {"conf/empty_app/readme.txt", "no document"},
            {"conf/no_version/application.json",
             R"({"app_type":"vod","created":"","storage_dir":"store","hls":{"segment_duration":1,"cross_domain":true,)"
             R"("cdn_origin":false},"security":{"ip_white_list":"","ip_black_list":"","token_protect":false,)"
             R"("shared_key":"","callback_url":""}})"},
            {"conf/twice/application.json", vod_doc(R"("store")", false, R"(,"ts":{})")},
            {"store/a.ts", std::string(1000, 'x')},
            {"store/movies/b.mp4", "b"},
            {"store/movies/new/c.ts", "c"},
            {"outside/secret.ts", "s"},
            {"storemore/x.ts", "x"},
        };
        // Files f00 to f44. With 20 entries to a page that makes two full pages and a last one of
        // 5, so the paging test sees a short page too.
        for (int i = 0; i < 45; ++i) opts.files.emplace_back(fmt::format("store/many/f{:02}.ts", i), "m");
        orvane_ = std::make_unique<Orvane>(opts);
        const fs::path d = orvane_->dir();
        // Two links lead out of the storage directory, one to a directory and one to a file, and
        // must be refused when followed. The third stays inside and must work like the directory
        // it names.
        fs::create_symlink(d / "outside", d / "store/escape");
        fs::create_symlink(d / "outside/secret.ts", d / "store/escape.ts");
        fs::create_symlink(d / "store/movies", d / "store/movies_link");
    }
    // Ends the server with the suite instead of leaving it to the destruction of static objects
    // when the process exits.
    static void TearDownTestSuite() { orvane_.reset(); }
    static Orvane& o() { return *orvane_; }
    static inline std::unique_ptr<Orvane> orvane_;

    // Seals a session with the same key that was put into the server's configuration, so no login
    // request is needed. The 128 hex digits of the key make its 64 bytes.
    static std::string cookie() {
        return "Cookie: id=" + zeri::net::seal_session({{"user", "admin"}}, *zeri::net::session_key_from_hex(kSessionKey));
    }
    // Sends a request as the logged-in user. The path must already be percent-encoded. The
    // Content-Type header is sent only along with a body, and an empty string still counts as a
    // body; only nullopt means none.
    static CurlResponse web(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt,
                            std::string content_type = "application/json") {
        CurlRequest req;
        req.method = std::move(method);
        req.url = o().web_url(path);
        req.headers.push_back(cookie());
        if (body) {
            req.headers.push_back("Content-Type: " + content_type);
            req.body = std::move(body);
        }
        return zeri::test::curl_perform(req);
    }
    // Parsing throws when the body is not JSON, so callers that expect a failure should look at
    // the status first. The object is returned by value and does not depend on the response.
    static boost::json::object json_of(const CurlResponse& r) { return boost::json::parse(r.body).as_object(); }
    // Polls, because a log line may reach the file after the answer has reached the client. The
    // whole log is searched, so a line left by an earlier test of the suite matches as well; the
    // text has to be particular enough to prove the point.
    static bool log_has(const std::string& text) {
        return zeri::test::eventually(
            [&] { return o().read("logs/zeri-access.log").find(text) != std::string::npos; });
    }
    // Relative to the server's own directory, as read(), exists() and the writes through tmp()
    // take it.
    static std::string doc_path(std::string_view app) { return fmt::format("conf/{}/application.json", app); }
};

// ---- listing ----------------------------------------------------------------------------------

TEST_F(ConsoleVod, ListsOneDirectoryWithItsKindsAndPaging) {
    auto root = web("GET", "/v1/apps/vod1/files/1?dir=");
    ASSERT_EQ(root.status, 200) << root.body;
    EXPECT_EQ(root.header("content-type").value_or(""), "application/json");
    auto msg = json_of(root);
    EXPECT_EQ(keys_of(msg),
              (std::vector<std::string>{"code", "page", "total_page", "total_count", "relative_path", "sep", "list"}));
    EXPECT_EQ(msg.at("relative_path"), "");
    EXPECT_EQ(msg.at("sep"), "/");
    // A set, since the order in which a directory gives its entries is not fixed. A set would hide
    // an entry listed twice; the check of total_count against 6 below covers that.
    std::set<std::pair<std::string, bool>> seen;
    for (const auto& e : msg.at("list").as_array()) {
        EXPECT_EQ(keys_of(e.as_object()), (std::vector<std::string>{"is_directory", "name"}));
        seen.emplace(std::string(e.at("name").as_string()), e.at("is_directory").as_bool());
    }
    // links followed: to a directory is a directory, even one that leads outside (listing it is refused)
    const std::set<std::pair<std::string, bool>> expected = {
        {"a.ts", false}, {"movies", true}, {"many", true}, {"escape", true}, {"escape.ts", false}, {"movies_link", true}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(msg.at("total_count"), 6);
    EXPECT_EQ(msg.at("page"), 1);

    // The separator arrives as %2F and has to be decoded before the path is used, as the plain
    // form in relative_path shows. The two entries are b.mp4 and the directory new; what lies
    // inside new is not counted.
    auto movies = json_of(web("GET", "/v1/apps/vod1/files/1?dir=%2Fmovies"));
    EXPECT_EQ(movies.at("relative_path"), "/movies");
    EXPECT_EQ(movies.at("total_count"), 2);
    // a link inside the root to a directory inside it is listed like the directory
    EXPECT_EQ(json_of(web("GET", "/v1/apps/vod1/files/1?dir=/movies_link")).at("total_count"), 2);
    EXPECT_EQ(json_of(web("GET", "/v1/apps/vod1/files/1?dir=/movies/new")).at("list").as_array().size(), 1u);
    // "/" alone is the root as well
    EXPECT_EQ(json_of(web("GET", "/v1/apps/vod1/files/1?dir=/")).at("total_count"), 6);

    // `asked` is the page as text in the URL, `page` the number the answer reports, and `listed`
    // how many entries come with it.
    struct Page {
        const char* asked;
        int page;
        std::size_t listed;
    };
    std::set<std::string> all;
    // 45 entries at 20 a page make 3 pages. Numbers past the end, 9 and 65535 (the largest 16-bit
    // value), fall back to page 3 with its 5 entries. Page 0 is reported as 0 yet lists a full 20,
    // and a leading plus sign is accepted, so "+2" is page 2.
    for (const Page& p : {Page{"1", 1, 20}, Page{"2", 2, 20}, Page{"3", 3, 5}, Page{"9", 3, 5}, Page{"+2", 2, 20},
                          Page{"0", 0, 20}, Page{"65535", 3, 5}}) {
        auto r = web("GET", fmt::format("/v1/apps/vod1/files/{}?dir=/many", p.asked));
        ASSERT_EQ(r.status, 200) << p.asked;
        auto m = json_of(r);
        EXPECT_EQ(m.at("page"), p.page) << p.asked;
        EXPECT_EQ(m.at("total_page"), 3);
        EXPECT_EQ(m.at("total_count"), 45);
        EXPECT_EQ(m.at("list").as_array().size(), p.listed) << p.asked;
        for (const auto& e : m.at("list").as_array()) all.insert(std::string(e.at("name").as_string()));
    }
    EXPECT_EQ(all.size(), 45u);  // the three pages cover every entry
}

// An application that does not exist, one of another type and an improper name all get the same
// 404 text, and so do all refused directories. A client can't tell the reasons apart from the
// answer.
TEST_F(ConsoleVod, ListingRefusals) {
    const std::string no_app = message(404, "can not get app info,maybe it is not exist");
    const std::string no_dir = message(404, "can not read file list from the directory");
    struct Case {
        const char* path;
        long status;
        std::string body;
    };
    // Paths that would resolve to something inside the root, such as /movies/.. or /./movies, are
    // refused as well: the form of the path decides, not just where it ends up. The two cases with
    // page x show the order of the checks: with a directory that is missing the answer is 404, and
    // only with a good one does the bad page give 400. 65536 is one more than 16 bits hold.
    const Case cases[] = {
        {"/v1/apps/nope/files/1?dir=", 404, no_app},
        // only video-on-demand applications, only proper names
        {"/v1/apps/live1/files/1?dir=", 404, no_app},
        {"/v1/apps/%2E%2E/files/1?dir=", 404, no_app},
        {"/v1/apps/vodbad/files/1?dir=", 500, message(500, "internal error")},
        {"/v1/apps/vod1/files/1", 400, "Query deserialize error: missing field `dir`"},
        // out of the root, or through what the decisions refuse
        {"/v1/apps/vod1/files/1?dir=/../outside", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/..", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/movies/..", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/./movies", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=//movies", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/movies//new", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/movies/", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=%5Cmovies", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/mo%00vies", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/escape", 404, no_dir},
        // no separator is put in: "more" names the sibling "storemore", which is not below the root
        {"/v1/apps/vod1/files/1?dir=more", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=movies", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/nothing", 404, no_dir},
        {"/v1/apps/vod1/files/1?dir=/a.ts", 404, no_dir},
        // the page is read last, and only a decimal of 16 bits
        {"/v1/apps/vod1/files/x?dir=/nothing", 404, no_dir},
        {"/v1/apps/vod1/files/x?dir=", 400, R"(Path deserialize error: can not parse "x" to a u16)"},
        {"/v1/apps/vod1/files/65536?dir=", 400, R"(Path deserialize error: can not parse "65536" to a u16)"},
        {"/v1/apps/vod1/files/-1?dir=", 400, R"(Path deserialize error: can not parse "-1" to a u16)"},
    };
    for (const auto& c : cases) {
        auto r = web("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // The log gives the reason that the shared 404 text leaves out. These checks stand after the
    // loop because its requests produce the lines. The name is logged decoded: %2E%2E appears as
    // two dots.
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - can not get app info,maybe it is not exist : nope\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - can not get app info,maybe it is not exist : ..\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - No such file or directory\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - the path leads outside its root directory\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - the directory is refused : /..\n"));
    // no session, no listing
    EXPECT_EQ(zeri::test::curl_perform({.url = o().web_url("/v1/apps/vod1/files/1?dir=")}).status, 401);
}

// ---- detail -----------------------------------------------------------------------------------

TEST_F(ConsoleVod, DetailGivesSizeTimesAndThePlaylistLink) {
    const std::string base = fmt::format("http://127.0.0.1:{}/", o().vod_port());
    // The key `other` is unknown to the route and must be ignored, not refused.
    auto r = web("POST", "/v1/apps/vod1/file/detail", R"({"dir":"","file":"a.ts","other":1})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto d = json_of(r);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"code", "size", "mtime", "birth_time", "url"}));
    EXPECT_EQ(d.at("code"), 200);
    EXPECT_EQ(d.at("size"), 1000);
    // The test reads the file's own metadata and expects the same time from the server, so nothing
    // depends on when the file was written.
    struct stat st{};
    ASSERT_EQ(::stat((o().dir() / "store/a.ts").c_str(), &st), 0);
    EXPECT_EQ(d.at("mtime").as_string(), local_text(st.st_mtime));
    // a creation time where the file system keeps one, else the modification time; written alike
    EXPECT_EQ(d.at("birth_time").as_string().size(), d.at("mtime").as_string().size());
    // Comparing the texts compares the times, because the format has a fixed width and runs from
    // the year down to the second.
    EXPECT_LE(d.at("birth_time").as_string(), d.at("mtime").as_string());
    EXPECT_EQ(d.at("url").as_string(), base + "vod1/a.ts/playlist.m3u8");

    struct Case {
        const char* dir;
        const char* file;
        const char* rel;
    };
    // The directory may come with or without its leading slash and gives the same link either way,
    // while the listing route refuses it without one. A link inside the root keeps its own name in
    // the URL: movies_link is not replaced by movies.
    for (const Case& c : {Case{"/movies", "b.mp4", "movies/b.mp4"}, Case{"movies", "b.mp4", "movies/b.mp4"},
                          Case{"movies/new", "c.ts", "movies/new/c.ts"}, Case{"/movies_link", "b.mp4", "movies_link/b.mp4"},
                          // "/" alone is the root: the link holds no empty segment
                          Case{"/", "a.ts", "a.ts"}}) {
        auto one = web("POST", "/v1/apps/vod1/file/detail", fmt::format(R"({{"dir":"{}","file":"{}"}})", c.dir, c.file));
        ASSERT_EQ(one.status, 200) << c.dir << " " << one.body;
        EXPECT_EQ(json_of(one).at("url").as_string(), base + "vod1/" + c.rel + "/playlist.m3u8");
    }
}

TEST_F(ConsoleVod, DetailSignsTheLinkWhenTokensAreOn) {
    // The expiry is the server's clock plus 3600 seconds. Taking the time on both sides of the
    // request gives a range that holds even when a second ticks over in between; a comparison with
    // one value would fail now and then.
    const auto before = std::time(nullptr);
    auto r = web("POST", "/v1/apps/vodtok/file/detail", R"({"dir":"/movies","file":"b.mp4"})");
    const auto after = std::time(nullptr);
    ASSERT_EQ(r.status, 200) << r.body;
    // Copied into a string, because the parsed object is a temporary that ends with this
    // statement.
    const std::string url(json_of(r).at("url").as_string());
    const std::string head = fmt::format("http://127.0.0.1:{}/vodtok/movies/b.mp4/playlist.m3u8?dararSecurityToken=",
                                         o().vod_port());
    ASSERT_TRUE(url.starts_with(head)) << url;
    // An MD5 digest written in hex has 32 characters, so the token is cut by length and the next
    // parameter must begin right behind it.
    const std::string token = url.substr(head.size(), 32);
    const std::string expiry_key = "&dararExpiredTime=";
    ASSERT_EQ(url.substr(head.size() + 32, expiry_key.size()), expiry_key) << url;
    // Takes everything to the end of the URL, so anything after the expiry would fail the check of
    // its form below.
    const std::string expiry = url.substr(head.size() + 32 + expiry_key.size());
    // The expiry is written in hex. At time 1700000000 it would be 1700003600, written 6553ff10.
    // Writing the number out again and comparing shows up capitals, a prefix or padding.
    const long long e = std::stoll(expiry, nullptr, 16);
    EXPECT_EQ(fmt::format("{:x}", e), expiry);  // lower case, no leading zeros
    EXPECT_GE(e, before + 3600);
    EXPECT_LE(e, after + 3600);
    // The digest covers the shared key from vod_doc, the application name, the file's path and the
    // expiry text, joined with no separators. The path has no leading slash, though the request
    // gave /movies. The neighbouring literals are joined by the compiler, so the plus sign adds
    // the expiry to the whole text.
    EXPECT_EQ(token, zeri::test::md5_hex("sekret" "vodtok" "movies/b.mp4" + expiry));
}

TEST_F(ConsoleVod, DetailRefusals) {
    const std::string no_app = message(404, "can not get app info,maybe it is not exist");
    const std::string no_file = message(404, "the file can not be found,maybe it is not exist");
    const PostCase cases[] = {
        {"nope", R"({"dir":"","file":"a.ts"})", 404, no_app},
        {"live1", R"({"dir":"","file":"a.ts"})", 404, no_app},
        {"vodbad", R"({"dir":"","file":"a.ts"})", 500, message(500, "internal error!")},
        {"vod1", R"({"dir":"","file":"none.ts"})", 404, no_file},
        {"vod1", R"({"dir":"/movies","file":".."})", 404, no_file},
        {"vod1", R"({"dir":"/movies/..","file":"a.ts"})", 404, no_file},
        {"vod1", R"({"dir":"..","file":"outside/secret.ts"})", 404, no_file},
        {"vod1", R"({"dir":"/..","file":"storemore"})", 404, no_file},
        {"vod1", R"({"dir":"","file":"movies/b.mp4"})", 404, no_file},
        {"vod1", R"({"dir":"","file":""})", 404, no_file},
        {"vod1", R"({"dir":"","file":"."})", 404, no_file},
        {"vod1", R"({"dir":"\\movies","file":"b.mp4"})", 404, no_file},
        {"vod1", R"({"dir":"movies","file":"b\\.mp4"})", 404, no_file},
        {"vod1", R"({"dir":"movies","file":"b.mp4\u0000"})", 404, no_file},
        {"vod1", R"({"dir":"movies//new","file":"c.ts"})", 404, no_file},
        {"vod1", R"({"dir":"","file":"escape.ts"})", 404, no_file},
        {"vod1", R"({"dir":"escape","file":"secret.ts"})", 404, no_file},
        // the body as the framework reads it
        {"vod1", R"({"dir":""})", 400, "Json deserialize error: missing field `file`"},
        {"vod1", R"({"dir":"","file":1})", 400, "Json deserialize error: invalid type: integer `1`, expected a string"},
        {"vod1", "dir=&file=a.ts", 400, "Json deserialize error: syntax error at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = web("POST", fmt::format("/v1/apps/{}/file/detail", c.app), c.body);
        EXPECT_EQ(r.status, c.status) << c.app << " " << c.body;
        EXPECT_EQ(r.body, c.reply) << c.app << " " << c.body;
    }
    // The body is good JSON; the content type alone brings the refusal, and its answer is plain
    // text instead of the usual JSON message.
    EXPECT_EQ(web("POST", "/v1/apps/vod1/file/detail", R"({"dir":"","file":"a.ts"})", "text/plain").body,
              "Content type error");
    // Log lines are matched letter for letter, so changing the server's wording means changing it
    // here too. The two metadata lines tell a missing file from one that a link leads outside,
    // which the client sees as the same 404.
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - an not get app info,maybe it is not exist : nope\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - meet exception when get the metadata of a file: "
                        "No such file or directory\n"));
    EXPECT_TRUE(log_has(" - WARN - zeri::ws::vod::files - meet exception when get the metadata of a file: "
                        "the path leads outside its root directory\n"));
}

// ---- settings ---------------------------------------------------------------------------------

constexpr const char* kSaveBody =
    R"({"cdn_origin":true,"storage_dir":"movies_dir","segment_duration":4294967295,"ip_white_list":"10.0.0.*",)"
    R"("ip_black_list":"10.0.0.9","token_protect":true,"shared_key":"new-key","callback_url":"http://cb/x","more":1})";

TEST_F(ConsoleVod, ReadAnswersFromTheFile) {
    auto r = web("GET", "/v1/apps/vod1/setting/read");
    ASSERT_EQ(r.status, 200);
    // Compared as text, so the order of the keys counts. Only the settings are answered:
    // `app_type`, `source_type` and `ts` are in the document but not in the reply.
    EXPECT_EQ(r.body,
              R"({"code":200,"data":{"created":"20240102030405","storage_dir":"store",)"
              R"("hls":{"segment_duration":10000,"cross_domain":true,"cdn_origin":false,"version":3},)"
              R"("security":{"ip_white_list":"","ip_black_list":"","token_protect":false,"shared_key":"sekret",)"
              R"("callback_url":""}}})");
    struct Case {
        const char* app;
        long status;
        std::string body;
    };
    // 404 is for a name that has no directory or is not a proper name; a%2Fb decodes to one with a
    // slash in it. 500 is for an application whose directory is there but whose document is
    // missing or can't be read as these settings.
    const Case cases[] = {
        {"nope", 404, message(404, "the app name refered is not exist")},
        {"%2E%2E", 404, message(404, "the app name refered is not exist")},
        {"a%2Fb", 404, message(404, "the app name refered is not exist")},
        {"empty_app", 500, message(500, "get app setting fail")},
        {"live1", 500, message(500, "get app setting fail")},
        {"no_version", 500, message(500, "get app setting fail")},
        // a key given twice is no setting, though the registry took the document
        {"twice", 500, message(500, "get app setting fail")},
    };
    for (const auto& c : cases) {
        auto one = web("GET", fmt::format("/v1/apps/{}/setting/read", c.app));
        EXPECT_EQ(one.status, c.status) << c.app;
        EXPECT_EQ(one.body, c.body) << c.app;
    }
}

// The starting document has something for each way an edit can go: a duration of the wrong type to
// replace, a missing `cdn_origin` to add, a null `security` to turn into an object, and unknown
// keys that must survive. The body saved is kSaveBody, whose duration 4294967295 is the largest
// 32-bit unsigned value and must come through unchanged; its extra key `more` must not reach the
// file.
TEST_F(ConsoleVod, SaveEditsEightKeysInPlaceAndTheReadShowsThem) {
    const std::string before =
        R"({"created":"20200101000000","unknown_first":[1,2],"app_type":"vod","storage_dir":"old",)"
        R"("hls":{"version":4,"segment_duration":"text","cross_domain":false},"ts":{"scan_interval":0},)"
        R"("security":null,"zz_last":{"keep":true}})";
    o().tmp().write(doc_path("vodsave"), before);
    // the registry learns of an application at start or through a reload; the file routes read it
    auto r = web("POST", "/v1/apps/vodsave/setting/save", kSaveBody);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"code":200,"message":"save input setting success!"})");

    // every key in its place, new ones at the end of their object, `security` made an object
    const auto doc = boost::json::parse(o().read(doc_path("vodsave"))).as_object();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"created", "unknown_first", "app_type", "storage_dir", "hls", "ts",
                                                      "security", "zz_last"}));
    EXPECT_EQ(boost::json::serialize(doc.at("hls")),
              R"({"version":4,"segment_duration":4294967295,"cross_domain":false,"cdn_origin":true})");
    EXPECT_EQ(boost::json::serialize(doc.at("security")),
              R"({"ip_white_list":"10.0.0.*","ip_black_list":"10.0.0.9","token_protect":true,"shared_key":"new-key",)"
              R"("callback_url":"http://cb/x"})");
    EXPECT_EQ(doc.at("storage_dir"), "movies_dir");
    EXPECT_EQ(boost::json::serialize(doc.at("unknown_first")), "[1,2]");
    EXPECT_EQ(boost::json::serialize(doc.at("zz_last")), R"({"keep":true})");
    // written pretty, as every document
    EXPECT_NE(o().read(doc_path("vodsave")).find("\n  \"created\": \"20200101000000\",\n"), std::string::npos);

    // The reply has an order of its own: `version` comes first under `hls` in the file but last
    // here.
    auto read = web("GET", "/v1/apps/vodsave/setting/read");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body,
              R"({"code":200,"data":{"created":"20200101000000","storage_dir":"movies_dir",)"
              R"("hls":{"segment_duration":4294967295,"cross_domain":false,"cdn_origin":true,"version":4},)"
              R"("security":{"ip_white_list":"10.0.0.*","ip_black_list":"10.0.0.9","token_protect":true,)"
              R"("shared_key":"new-key","callback_url":"http://cb/x"}}})");
    EXPECT_TRUE(log_has(" - INFO - zeri::ws::vod::setting - modify application setting success : vodsave\n"));
    // the registry follows in the background: the file routes then know the application
    EXPECT_TRUE(zeri::test::eventually([] {
        return web("POST", "/v1/apps/vodsave/file/detail", R"({"dir":"","file":"x"})").body ==
               message(404, "the file can not be found,maybe it is not exist");
    }));
}

TEST_F(ConsoleVod, SaveAppendsMissingSectionsAndTakesTheArrayForm) {
    o().tmp().write(doc_path("vodbare"), R"({"app_type":"vod","created":"c"})");
    // The array gives the eight values by position: cdn_origin, storage_dir, segment_duration,
    // white list, black list, token_protect, shared_key, callback_url. So the 0 in third place
    // becomes the duration, which also shows that zero is accepted.
    auto r = web("POST", "/v1/apps/vodbare/setting/save", R"([false,"d",0,"w","b",false,"k","u"])");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = boost::json::parse(o().read(doc_path("vodbare"))).as_object();
    // The whole document is compared, so a default slipped in for a key that was not sent, such as
    // `version` or `cross_domain`, would fail.
    EXPECT_EQ(boost::json::serialize(doc),
              R"({"app_type":"vod","created":"c","storage_dir":"d","hls":{"segment_duration":0,"cdn_origin":false},)"
              R"("security":{"ip_white_list":"w","ip_black_list":"b","token_protect":false,"shared_key":"k",)"
              R"("callback_url":"u"}})");
}

// A fault in the body gives 400 and names the field or value; an application that can't be saved
// to gives a bare 500. Either way nothing may be written.
TEST_F(ConsoleVod, SaveRefusalsLeaveTheFileAsItWas) {
    o().tmp().write(doc_path("vodkeep"), vod_doc(R"("store")"));
    o().tmp().write(doc_path("vodnumber"), R"({"app_type":"vod","hls":5})");
    // Cut off in the middle of the object, so it can't be parsed. The save has to give up instead
    // of replacing it with a fresh document.
    o().tmp().write(doc_path("vodbroken"), R"({"app_type":"vod",)");
    const std::string keep = o().read(doc_path("vodkeep"));
    const PostCase cases[] = {
        {"vodkeep", R"({"cdn_origin":true,"storage_dir":"x","segment_duration":1,"ip_white_list":"","ip_black_list":"",)"
                    R"("token_protect":false,"shared_key":""})",
         400, "Json deserialize error: missing field `callback_url`"},
        {"vodkeep", R"({"cdn_origin":true,"storage_dir":"x","segment_duration":-1,"ip_white_list":"","ip_black_list":"",)"
                    R"("token_protect":false,"shared_key":"","callback_url":""})",
         400, "Json deserialize error: invalid value: integer `-1`, expected u32"},
        {"vodkeep", R"({"cdn_origin":true,"cdn_origin":true,"storage_dir":"x","segment_duration":1,"ip_white_list":"",)"
                    R"("ip_black_list":"","token_protect":false,"shared_key":"","callback_url":""})",
         400, "Json deserialize error: duplicate field `cdn_origin`"},
        {"nope", kSaveBody, 500, message(500, "internal error")},
        {"%2E%2E", kSaveBody, 500, message(500, "internal error")},
        // only video-on-demand applications
        {"live1", kSaveBody, 500, message(500, "internal error")},
        {"empty_app", kSaveBody, 500, message(500, "internal error")},
        {"vodnumber", kSaveBody, 500, message(500, "internal error")},
        {"vodbroken", kSaveBody, 500, message(500, "internal error")},
    };
    // Read before the requests so that there is something to compare with afterwards.
    const std::string live = o().read(doc_path("live1"));
    for (const auto& c : cases) {
        auto r = web("POST", fmt::format("/v1/apps/{}/setting/save", c.app), c.body);
        EXPECT_EQ(r.status, c.status) << c.app;
        EXPECT_EQ(r.body, c.reply) << c.app;
    }
    // The comparison is of the exact text. The document was written compact and a save writes it
    // pretty, so even a save that changed no value would show.
    EXPECT_EQ(o().read(doc_path("vodkeep")), keep);
    EXPECT_EQ(o().read(doc_path("live1")), live);
    EXPECT_EQ(o().read(doc_path("vodnumber")), R"({"app_type":"vod","hls":5})");
    // A refused save must not create the directory or the document it did not find.
    EXPECT_FALSE(o().exists("conf/nope"));
    EXPECT_FALSE(o().exists("conf/empty_app/application.json"));
    EXPECT_TRUE(log_has(" - ERROR - zeri::ws::vod::setting - meet error when parse app config file : "));
}

TEST_F(ConsoleVod, SavedStorageDirectoryReachesTheFileRoutes) {
    o().tmp().write(doc_path("vodmove"), vod_doc(R"("store")"));
    // Beside `store`, not in it, so the counts other tests expect there still hold.
    o().tmp().write("store2/only.ts", "o");
    ASSERT_EQ(web("POST", "/v1/apps/vodmove/setting/save",
                  R"({"cdn_origin":false,"storage_dir":"store2","segment_duration":10000,"ip_white_list":"",)"
                  R"("ip_black_list":"","token_protect":false,"shared_key":"","callback_url":""})")
                  .status,
              200);
    // The new directory takes effect in the background, so the listing is asked for until it
    // shows. One entry proves the move, since `store` holds six. The status is checked first
    // because at() throws on an answer that has no total_count.
    EXPECT_TRUE(zeri::test::eventually([] {
        auto r = web("GET", "/v1/apps/vodmove/files/1?dir=");
        return r.status == 200 && json_of(r).at("total_count") == 1;
    }));
}

// ---- statistics -------------------------------------------------------------------------------

TEST_F(ConsoleVod, StatisticsWithNoSessionsAreTenFillers) {
    // The list is padded to ten entries even when there is nothing to show, and the comma goes
    // before every filler but the first.
    std::string fillers;
    for (int i = 0; i < 10; ++i) fillers += std::string(i ? "," : "") + R"({"file_name":"---","number":0})";
    const std::string empty = R"({"code":200,"data":{"hls":{"number":0,"top10":[)" + fillers + "]}}}";
    // An unknown or improper application name gets the same empty figures with status 200, whereas
    // the listing, detail and settings-read routes answer it with 404.
    for (const char* path : {"/v1/server/statistic", "/v1/apps/vod1/statistic", "/v1/apps/nope/statistic",
                             "/v1/apps/%2E%2E/statistic"}) {
        auto r = web("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, empty) << path;
    }
}

}  // namespace ws_vod_test
