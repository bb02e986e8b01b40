// The console's login (plain and Digest), session, entry pages and player pages, through the real
// binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support/curl.h"
#include "support/md5.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ws_console_test {

using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// One user a line: a name, then its passwords parted by blanks. The plain login takes either
// password of multi, the Digest login just the first, and both fixtures below share this text.
constexpr const char* kUsers = "# the console's users\nadmin Secret1\nmulti one two\n";
// Compared byte for byte, so the missing blank after the comma belongs to the expected reply. It
// also tells the session check's 401 apart from the 401 of a failed login.
constexpr const char* kExpired = R"({"code":401,"message":"The session has expired,please logout and login again"})";

// "id=<value>" of the reply's session cookie, "" without one.
std::string session_of(const CurlResponse& r) {
    // Cuts the attributes off, so the result can go straight into a Cookie header. Without a
    // semicolon find gives npos and substr keeps the whole value.
    auto c = r.header("set-cookie");
    if (!c) return {};
    return c->substr(0, c->find(';'));
}

// Sends one request to the console. The session travels through the cookie argument alone: a test
// has to hand on what session_of took from an earlier reply. A non-empty from sets the local
// address, which matters because failed logins are slowed per address.
CurlResponse web(const Orvane& o, std::string method, std::string_view path, const std::string& cookie = {},
                 std::optional<std::string> body = std::nullopt, std::vector<std::string> headers = {},
                 std::string from = {}) {
    CurlRequest req;
    req.interface = std::move(from);
    req.method = std::move(method);
    req.url = o.web_url(path);
    req.headers = std::move(headers);
    if (!cookie.empty()) req.headers.push_back("Cookie: " + cookie);
    // An absent body and an empty one differ here: std::nullopt, or {} at the call, adds no
    // Content-Type, while an empty string would still be announced as JSON.
    if (body) {
        req.headers.push_back("Content-Type: application/json");
        req.body = std::move(body);
    }
    return zeri::test::curl_perform(req);
}

// The predicate reads the file anew whenever it is called, so a line that reaches the log shortly
// after the reply is still found.
bool log_has(const Orvane& o, const std::string& text) {
    return zeri::test::eventually([&] { return o.read("logs/zeri-access.log").find(text) != std::string::npos; });
}

// ---- plain login, session and pages --------------------------------------------------------

class ConsolePlain : public ::testing::Test {
protected:
    // One process serves the whole suite, so its log, its sessions and its failure counts per
    // address carry over from test to test. Tests that fail logins on purpose therefore use
    // addresses of their own.
    static void SetUpTestSuite() {
        OrvaneOptions opts;
        // The page texts differ so that a reply shows which file was served, and hls.html names
        // {host} twice to prove that repeated placeholders are filled. There is no
        // flv_multi_stream.html: a row of the multi-stream test needs it absent. In wall.json the
        // second stream lacks its "stream" member, and width and height hold values that come out
        // as the defaults.
        opts.files = {
            {"conf/admin.password", kUsers},
            {"static/login.html", "<p>plain login</p>"},
            {"static/digest_login.html", "<p>digest login</p>"},
            {"static/index.html", "<p>main page</p>"},
            {"conf/text_zh.json", "{\"hello\": \"\xE4\xBD\xA0\xE5\xA5\xBD\"}\n"},
            {"conf/text_en.json", "{ \"hello\" : \"hello\" }"},
            {"static/hls.html", "{host}|{port}|{app_name}|{stream_name}|{host}"},
            {"static/flv.html", "flv {stream_name}"},
            {"static/shift.html", "{stream_name} {shifttime}"},
            {"static/nvr.html", "{start_time}-{end_time} {app_name}"},
            {"static/hls_multi_stream.html", "<ul>{stream_list}</ul>{host}:{port} {width}x{height}"},
            {"static/shift_multi_stream.html", "{shifttime}"},
            {"static/nvr_multi_stream.html", "{start_time}/{end_time}"},
            {"static/tvwall.html", "<p>wall {host}</p>"},
            {"conf/wall.json", R"({"host":"10.0.0.9","port":9000,"width":-1,"height":720.5,"shifttime":45,
                "streams":[{"title":"Gate","app":"live","stream":"front"},{"title":"Back","app":"live"},
                           {"title":"<b>{host}</b>","app":"a\"b","stream":"s"}]})"},
            {"conf/empty.json", "{}"},
            {"conf/broken.json", "{\"host\":"},
            {"conf/badhost.json", R"({"host":"\"><script>alert(1)</script>"})"},
            {"conf/notutf8.json", "{\"host\":\"\xFF\"}"},
        };
        orvane_ = std::make_unique<Orvane>(opts);
        // A directory with the name of a config file: it exists but can't be read as one, which
        // must answer 500 and not the 404 of a missing name.
        std::filesystem::create_directory(orvane_->dir() / "conf/adir.json");
    }
    static void TearDownTestSuite() { orvane_.reset(); }
    static const Orvane& o() { return *orvane_; }
    // Returns the session for the Cookie header. The check is an EXPECT because gtest's ASSERT
    // macros need a function returning void, so after a failed login the caller goes on, possibly
    // with "". Name and password are put into the JSON unescaped and must not contain quotes or
    // backslashes.
    static std::string login(std::string_view name, std::string_view pwd) {
        auto r = web(o(), "POST", "/user/auth", {}, fmt::format(R"({{"login_name":"{}","pwd":"{}"}})", name, pwd));
        EXPECT_EQ(r.status, 200) << r.body;
        return session_of(r);
    }
    // Set between SetUpTestSuite and TearDownTestSuite and null outside of them; o() dereferences
    // it without a check.
    static inline std::unique_ptr<Orvane> orvane_;
};

// The rows pin down the order of the checks: unreadable JSON first, then the name, then the
// password's presence, and the comparison last. A body that fails an earlier step gets that step's
// text with 400, not 401.
TEST_F(ConsolePlain, LoginReplies) {
    struct Case {
        const char* what;
        std::string body;
        long status;
        std::string text;
    };
    // An array is valid JSON but has no login name, and a name of the wrong type counts as
    // missing. Unknown members such as "extra" are ignored. Keep rows that succeed at the top:
    // after five failures from one address even a right password is refused for a while.
    const Case cases[] = {
        {"match", R"({"login_name":"admin","pwd":"Secret1"})", 200, "user login success!"},
        {"second password of a line", R"({"login_name":"multi","pwd":"two","extra":1})", 200, "user login success!"},
        {"letter case of the password", R"({"login_name":"admin","pwd":"secret1"})", 401, "user login fail!"},
        {"name with a trailing blank", R"({"login_name":"admin ","pwd":"Secret1"})", 401, "user login fail!"},
        {"a commented user", R"({"login_name":"root","pwd":"x"})", 401, "user login fail!"},
        {"not JSON", "login_name=admin", 400, "invalid request!"},
        {"an array", R"(["admin","Secret1"])", 400, "invalid request, the login name is missing!"},
        {"name as a number", R"({"login_name":7,"pwd":"Secret1"})", 400, "invalid request, the login name is missing!"},
        {"no password", R"({"login_name":"admin"})", 400, "invalid request,the password is missing!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // from an address of its own, so the failures here slow down no other test
        CurlRequest req{.method = "POST", .url = o().web_url("/user/auth"), .headers = {"Content-Type: text/plain"},
                        .body = c.body, .interface = "127.0.0.3"};
        auto r = zeri::test::curl_perform(req);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, message(c.status, c.text));
        EXPECT_EQ(r.header("content-type"), "application/json");
        // A refused login must not hand out a session, so the cookie has to be there with 200 and
        // absent with 400 and 401.
        EXPECT_EQ(r.header("set-cookie").has_value(), c.status == 200);
    }
    // failures are logged with name and address, never the password
    EXPECT_TRUE(log_has(o(), "user login fail : name admin  from 127.0.0.3"));
    // The text searched for is the wrong password of the letter-case row. The check comes after
    // log_has has seen a failure line, so it doesn't pass merely because nothing was logged yet.
    EXPECT_EQ(o().read("logs/zeri-access.log").find("secret1"), std::string::npos);
}

// Follows one browser from anonymous through login, a failed second login, a change of user and
// logout. /user answers 200 with an empty name when nobody is logged in, whereas the /v1 routes
// are refused with 401, so both are asked.
TEST_F(ConsolePlain, SessionUserLogoutAndTheApiFilter) {
    auto anon = web(o(), "GET", "/user");
    EXPECT_EQ(anon.body, R"({"code":200,"user_name":""})");
    // Merely asking who is logged in must not start a session.
    EXPECT_FALSE(anon.header("set-cookie"));
    auto refused = web(o(), "GET", "/v1/apps");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kExpired);

    auto in = web(o(), "POST", "/user/auth", {}, R"({"login_name":"admin","pwd":"Secret1"})");
    const std::string cookie = in.header("set-cookie").value_or("");
    // regex_match has to cover the whole header, so an added or reordered attribute fails here.
    // Over plain HTTP there is no Secure attribute; the TLS test expects it at the end.
    EXPECT_TRUE(std::regex_match(cookie, std::regex("id=[A-Za-z0-9_-]+; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax")))
        << cookie;
    const std::string id = session_of(in);
    EXPECT_EQ(web(o(), "GET", "/user", id).body, R"({"code":200,"user_name":"admin"})");
    // the filter lets the session through; what answers then is the route's business
    EXPECT_NE(web(o(), "GET", "/v1/server/statistic", id).status, 401);

    // a failed attempt leaves the first login in place and sends no cookie
    auto again = web(o(), "POST", "/user/auth", id, R"({"login_name":"multi","pwd":"wrong"})");
    EXPECT_EQ(again.status, 401);
    EXPECT_FALSE(again.header("set-cookie"));
    EXPECT_EQ(web(o(), "GET", "/user", id).body, R"({"code":200,"user_name":"admin"})");
    // a later success replaces the name
    auto other = web(o(), "POST", "/user/auth", id, R"({"login_name":"multi","pwd":"one"})");
    // Uses the cookie of the latest reply, as a browser would, rather than assuming that the
    // earlier id still stands for the session.
    EXPECT_EQ(web(o(), "GET", "/user", session_of(other)).body, R"({"code":200,"user_name":"multi"})");

    auto out = web(o(), "GET", "/logout", id);
    EXPECT_EQ(out.status, 302);
    EXPECT_EQ(out.header("location"), "/");
    EXPECT_EQ(out.body, "");
    const std::string cleared = session_of(out);
    // Must stop here when the cookie is missing: with an empty string web() sends no Cookie
    // header, and the two checks below would pass as plain anonymous requests without testing the
    // logout.
    ASSERT_FALSE(cleared.empty());
    EXPECT_EQ(web(o(), "GET", "/user", cleared).body, R"({"code":200,"user_name":""})");
    EXPECT_EQ(web(o(), "GET", "/v1/apps", cleared).status, 401);
    // without any session, logout still answers
    EXPECT_EQ(web(o(), "GET", "/logout").status, 302);
}

// The language is kept in the session and needs no login. Without one the texts are Chinese, which
// is why several checks tell the two languages apart by the Chinese bytes or by the blanks around
// the colon in the English file.
TEST_F(ConsolePlain, EntryPagesAndTexts) {
    auto page = web(o(), "GET", "/");
    EXPECT_EQ(page.body, "<p>plain login</p>");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(page.header("set-cookie"));

    // Chinese without a language; the file's text as stored, its line end before the brace
    EXPECT_EQ(web(o(), "GET", "/resources/text").body, "{\"code\":200,\"resource\":{\"hello\": \"\xE4\xBD\xA0\xE5\xA5\xBD\"}\n}");
    auto en = session_of(web(o(), "GET", "/?language=en"));
    // An empty cookie would fall back to the Chinese default and make the checks below fail for a
    // misleading reason.
    ASSERT_FALSE(en.empty());
    auto texts = web(o(), "GET", "/resources/text", en);
    EXPECT_EQ(texts.body, R"({"code":200,"resource":{ "hello" : "hello" }})");
    EXPECT_EQ(texts.header("content-type"), "application/json");
    // a page without a language keeps it and sends no cookie
    EXPECT_FALSE(web(o(), "GET", "/", en).header("set-cookie"));
    EXPECT_EQ(web(o(), "GET", "/resources/text", en).body, texts.body);
    // These values do select a language: the check wants the English text to be found. So a given
    // value other than the exact "zh" means English, even "ZH" or an empty one, while leaving the
    // parameter out altogether gives Chinese.
    for (const char* q : {"ZH", "", "fr"})
        EXPECT_NE(web(o(), "GET", "/resources/text", session_of(web(o(), "GET", fmt::format("/?language={}", q)))).body.find(
                      "hello\" : \"hello"),
                  std::string::npos)
            << q;
    auto zh = session_of(web(o(), "GET", "/?language=zh"));
    EXPECT_NE(web(o(), "GET", "/resources/text", zh).body.find("\xE4\xBD\xA0"), std::string::npos);
    // the key twice: the query reader refuses, the stored language stays
    auto twice = web(o(), "GET", "/?language=zh&language=zh", en);
    EXPECT_EQ(twice.status, 400);
    EXPECT_FALSE(twice.header("set-cookie"));

    // the main page only with a login
    auto main_anon = web(o(), "GET", "/main");
    EXPECT_EQ(main_anon.status, 302);
    EXPECT_EQ(main_anon.header("location"), "/");
    EXPECT_EQ(main_anon.body, "");
    const std::string id = login("admin", "Secret1");
    EXPECT_EQ(web(o(), "GET", "/main", id).body, "<p>main page</p>");
    // logout forgets the language too
    auto after = session_of(web(o(), "GET", "/logout", en));
    EXPECT_NE(web(o(), "GET", "/resources/text", after).body.find("\xE4\xBD\xA0"), std::string::npos);
}

// Values from the path and the query are decoded, checked and written into the template of the
// player's kind, so the expected bodies show both the order of the path parts and the escaping.
TEST_F(ConsolePlain, SingleStreamPlayers) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    // shifttime is 60 when absent, but present and empty it is an error. Its largest value is
    // 4294967295, the top of an unsigned 32-bit integer; one more gives 400. Other query keys are
    // ignored. A port must be all digits, so 80a is refused, and an encoded slash in the
    // application name is refused too. Markup in a stream name is accepted but comes out as
    // entities, so %3Cimg becomes &lt;img.
    const Case cases[] = {
        {"/player/hls/10.0.0.1/8000/live/cam", 200, "10.0.0.1|8000|live|cam|10.0.0.1"},
        {"/player/flv/[::1]/8000/live/cam%201", 200, "flv cam 1"},
        {"/player/shift/h/1/live/cam", 200, "cam 60"},
        {"/player/shift/h/1/live/cam?shifttime=120&other=x", 200, "cam 120"},
        {"/player/shift/h/1/live/cam?other=x", 200, "cam 60"},
        {"/player/shift/h/1/live/cam?shifttime=4294967295", 200, "cam 4294967295"},
        {"/player/shift/h/1/live/cam?shifttime=4294967296", 400, ""},
        {"/player/shift/h/1/live/cam?shifttime=-1", 400, ""},
        {"/player/shift/h/1/live/cam?shifttime=", 400, ""},
        {"/player/shift/h/1/live/cam?shifttime=abc", 400, ""},
        {"/player/nvr/h/1/live/cam/1700000000000/1700000600000", 200, "1700000000000-1700000600000 live"},
        // every value is checked and escaped: nothing of a page can be written through the path
        {"/player/hls/%22%3E%3Cscript%3E/8000/live/cam", 400, ""},
        {"/player/hls/h/80a/live/cam", 400, ""},
        {"/player/hls/h/80/..%2F/cam", 400, ""},
        {"/player/nvr/h/1/live/cam/x/1", 400, ""},
        {"/player/hls/h/80/live/%3Cimg%20src=x%20onerror=alert(1)%3E", 200,
         "h|80|live|&lt;img src=x onerror=alert(1)&gt;|h"},
        {"/player/hls/h/80/a%22b/c'd", 200, "h|80|a&quot;b|c&apos;d|h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = web(o(), "GET", c.path);
        EXPECT_EQ(r.status, c.status) << r.body;
        // For refused requests just the status is fixed; the empty body in those rows is a filler
        // and is not compared.
        if (c.status != 200) continue;
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
}

// Here the values come from a JSON file under conf/ instead of the path. The file is looked up and
// parsed before the template matters: flv has no multi-stream template, yet a missing config still
// gives 404 and an existing one an empty page.
TEST_F(ConsolePlain, MultiStreamPlayersAndTvWall) {
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/player/hls/wall.json", 200,
         R"(<ul><li data-app="live" data-stream="front">Gate</li><li data-app="a&quot;b" data-stream="s">&lt;b&gt;10.0.0.9&lt;/b&gt;</li></ul>10.0.0.9:9000 1280x720)"},
        {"/player/shift/wall.json", 200, "45"},
        {"/player/hls/empty.json", 200, "<ul></ul>127.0.0.1:8080 1280x720"},
        {"/player/shift/empty.json", 200, "30"},
        {"/player/nvr/empty.json", 200, "0/0"},
        // no template: the empty page
        {"/player/flv/empty.json", 200, ""},
        {"/player/hls/missing.json", 404, "File not found"},
        {"/player/flv/missing.json", 404, "File not found"},
        {"/player/hls/broken.json", 500, "invalid file format"},
        {"/player/hls/badhost.json", 500, "invalid file format"},
        {"/player/hls/notutf8.json", 500, "meet exception when read file"},
        {"/player/hls/adir.json", 500, "meet exception when read file"},
        // only a plain name right below conf/
        {"/player/hls/..%2Fconf%2Fwall.json", 404, "File not found"},
        {"/player/hls/%2Fetc%2Fpasswd", 404, "File not found"},
        {"/player/hls/..", 404, "File not found"},
        {"/tvwall", 200, "<p>wall {host}</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = web(o(), "GET", c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_TRUE(log_has(o(), "meet error when parse player config file : "));
}

// Covers the rule that a changing request with an Origin header must come from the console's own
// origin. The application "none" is a dummy: the tests look at whether the filter answers 403, not
// at what the route does afterwards.
TEST_F(ConsolePlain, ChangesFromAnotherOriginRefused) {
    const std::string id = login("admin", "Secret1");
    // The two origins differ in the port alone, so a comparison of host names would let the second
    // one through and fail the test.
    const std::string self = fmt::format("Origin: http://127.0.0.1:{}", o().web_port());
    const std::string other = fmt::format("Origin: http://127.0.0.1:{}", o().vod_port());
    const std::string body = R"({"cdn_origin":false})";
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto refused = web(o(), method, "/v1/apps/none/setting/save", id, body, {other});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, message(403, "cross-origin request refused"));
        // Browsers send the word null for origins they don't disclose, such as sandboxed frames.
        // It must be treated as foreign and not as a missing header, which passes.
        EXPECT_EQ(web(o(), method, "/v1/apps/none/setting/save", id, body, {"Origin: null"}).status, 403);
        // our own pages, and clients that send no Origin, pass the filter
        EXPECT_NE(web(o(), method, "/v1/apps/none/setting/save", id, body, {self}).status, 403);
        EXPECT_NE(web(o(), method, "/v1/apps/none/setting/save", id, body).status, 403);
    }
    // reading is no change
    EXPECT_NE(web(o(), "GET", "/v1/server/statistic", id, {}, {other}).status, 403);
    // without a session the session check answers first
    EXPECT_EQ(web(o(), "POST", "/v1/apps/none/setting/save", {}, body, {other}).body, kExpired);
}

TEST_F(ConsolePlain, RepeatedFailuresAreSlowedPerAddress) {
    // Returns the status and checks that the text fits it, so a guess refused unchecked has to
    // look exactly like a wrong password.
    auto attempt = [&](const char* addr, const char* pwd) {
        CurlRequest req{.method = "POST", .url = o().web_url("/user/auth"),
                        .body = fmt::format(R"({{"login_name":"admin","pwd":"{}"}})", pwd), .interface = addr};
        auto r = zeri::test::curl_perform(req);
        EXPECT_EQ(r.body, message(r.status, r.status == 200 ? "user login success!" : "user login fail!"));
        return r.status;
    };
    // Four failures carry no delay; the fifth starts the first one, of a second.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("127.0.0.4", "guess"), 401);
    // Taken before the fifth attempt is sent, so the measured time is never shorter than the time
    // since the failure was counted. If the machine was so slow that a second has gone by, the
    // early result proves nothing and is not judged.
    const auto fifth = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt("127.0.0.4", "guess"), 401);
    // within the second after the fifth failure even the right password is refused unchecked
    const long early = attempt("127.0.0.4", "Secret1");
    if (std::chrono::steady_clock::now() - fifth < std::chrono::seconds(1)) { EXPECT_EQ(early, 401); }
    // Just over the first delay. It suffices only if the refused early attempt was not counted as
    // a sixth failure, which would have doubled the delay to 2 s and made the next login fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(attempt("127.0.0.4", "Secret1"), 200) << "slowed, not locked out";
    // the success forgave the address; another address was never slowed
    EXPECT_EQ(attempt("127.0.0.4", "Secret1"), 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("127.0.0.5", "guess"), 401);
    EXPECT_EQ(attempt("127.0.0.10", "Secret1"), 200);
}

// Fires many guesses at once and derives from the log how many were really checked. It doesn't fix
// that number, which depends on timing, but demands that enough time passed for it.
TEST_F(ConsolePlain, ParallelGuessesOfASlowedAddressAreCheckedOneAtATime) {
    constexpr const char* kAddr = "127.0.0.12";
    auto attempt = [&](std::string pwd) {
        CurlRequest req{.method = "POST", .url = o().web_url("/user/auth"),
                        .body = fmt::format(R"({{"login_name":"admin","pwd":"{}"}})", pwd), .interface = kAddr};
        auto r = zeri::test::curl_perform(req);
        EXPECT_EQ(r.body, message(r.status, r.status == 200 ? "user login success!" : "user login fail!"));
        return r.status;
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("guess"), 401);
    // Taken before the fifth failure, so the measured time includes the whole of the first delay.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(attempt("guess"), 401);

    // 200 guesses at once, one of them right
    constexpr int kGuesses = 200;
    // Sized before the threads start and never resized: each thread writes its own element, so no
    // lock is needed, and the results are read after the joins.
    std::vector<long> status(kGuesses);
    // Holds the threads back until all of them exist. Otherwise the early ones would be done
    // before the last ones start and the guesses would not overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> guessers;
    for (int i = 0; i < kGuesses; ++i)
        guessers.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // The index is captured by value because the loop goes on while the threads run. The
            // right password sits in the middle, at 100 of 200, so it is neither the first nor the
            // last started.
            status[i] = attempt(i == kGuesses / 2 ? "Secret1" : fmt::format("guess{}", i));
        });
    go = true;
    for (auto& t : guessers) t.join();
    const auto took = std::chrono::steady_clock::now() - t0;

    // a checked guess is a logged failure or the success; every other one was refused unchecked
    const long successes = std::count(status.begin(), status.end(), 200);
    // No request may be lost or end in another status: a failed connection would otherwise pass
    // for an unchecked guess.
    EXPECT_EQ(std::count(status.begin(), status.end(), 401) + successes, kGuesses);
    const std::string log = o().read("logs/zeri-access.log");
    long failures = 0;
    for (std::size_t at = 0; (at = log.find(fmt::format(" from {}\n", kAddr), at)) != std::string::npos; ++at) ++failures;
    // The five failures made one after the other above are in the log too and don't belong to the
    // burst. With 8 lines and no success, 3 guesses were checked.
    const long checked = failures - 5 + successes;
    // each check waited out the delay of the failures before it: 1 s, 2 s, 4 s, ...
    std::chrono::milliseconds owed{0};
    // The delay doubles from 1 s and is capped at 30 s: k from 0 to 4 gives 1, 2, 4, 8 and 16 s,
    // and from 5 on 32 s is cut to 30. Three checked guesses thus owe 1 + 2 + 4 = 7 s. Limiting
    // the shift to 5 keeps it from overflowing for large counts.
    for (long k = 0; k < checked; ++k) owed += std::chrono::milliseconds(std::min(30000L, 1000L << std::min(k, 5L)));
    // A lower bound only, so a slow machine, which lengthens the measured time, doesn't fail the
    // test.
    EXPECT_GE(took, owed) << checked << " of " << kGuesses << " guesses were checked, " << successes << " got in";
}

TEST_F(ConsolePlain, ExposedUserFileWarnedAtStart) {
    struct stat st{};
    ASSERT_EQ(::stat((o().dir() / "conf/admin.password").c_str(), &st), 0);
    // The warning is due when group or others may read the file. The mode depends on the umask the
    // test was started with; under 077 there is nothing to warn about, so the test is skipped
    // instead of failing.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) GTEST_SKIP() << "the test's umask made the file private";
    EXPECT_TRUE(log_has(o(), "the user file conf/admin.password can be read by other users"));
}

// ---- Digest ---------------------------------------------------------------------------------

class ConsoleDigest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        OrvaneOptions opts;
        // any letter case selects the Digest login, and its page
        opts.edit = [](boost::json::object& server, boost::json::object&) {
            // Runs on the configuration before the server starts. as_object throws if web_server
            // is not an object, which would end the suite's set-up.
            server["web_server"].as_object()["auth"] = "digest";
        };
        // Both login pages are present, so the page test shows that the setting picks between
        // them. No text files are given: the last test of this suite relies on their absence.
        opts.files = {
            {"conf/admin.password", kUsers},
            {"static/login.html", "<p>plain login</p>"},
            {"static/digest_login.html", "<p>digest login</p>"},
        };
        orvane_ = std::make_unique<Orvane>(opts);
    }
    static void TearDownTestSuite() { orvane_.reset(); }
    static const Orvane& o() { return *orvane_; }
    static inline std::unique_ptr<Orvane> orvane_;

    // What a client has to bring back to answer a challenge. The cookie belongs to it: the server
    // ties the nonce to the session, so an answer sent with another cookie is refused.
    struct Challenge {
        std::string cookie, nonce, opaque;
    };
    // Asks without credentials and takes the reply apart. When the header doesn't have the
    // expected form the check fails and an empty Challenge comes back, so callers that go on send
    // an answer that can't match.
    static Challenge challenge() {
        auto r = web(o(), "POST", "/user/auth");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.header("content-type"));
        std::smatch m;
        const std::string h = r.header("www-authenticate").value_or("");
        // The nonce is 11 + 20 + 32 = 63 characters, the opaque 21. The raw string needs its own
        // delimiter because the pattern itself contains a closing parenthesis followed by a quote.
        static const std::regex kForm(
            R"re(^Digest realm="OrvaneManager", qop="auth", nonce="([0-9a-f]{11}[0-9a-z]{20}[0-9a-f]{32})", opaque="([0-9a-z]{21})"$)re");
        EXPECT_TRUE(std::regex_match(h, m, kForm)) << h;
        // A failed match leaves no entries; a good one has three, the whole text and the two
        // groups. The groups point into h, so they are copied out before it goes away.
        if (m.size() != 3) return {};
        return {session_of(r), m[1].str(), m[2].str()};
    }
    // Builds the complete Authorization header as a client would. uri and nc go into the hash as
    // well as into the header, so a row that changes one of them still has a consistent response,
    // and a refusal must come from the server's check of that value. The method in the hash is
    // fixed to POST, and the client nonce 4f1a2b must be the same in both places.
    static std::string answer(const Challenge& c, std::string_view user, std::string_view pwd, std::string_view nc = "00000001",
                              std::string_view uri = "/user/auth", bool upper = false) {
        using zeri::test::md5_hex;
        const std::string ha1 = md5_hex(fmt::format("{}:OrvaneManager:{}", user, pwd));
        const std::string ha2 = md5_hex(fmt::format("POST:{}", uri));
        std::string resp = md5_hex(fmt::format("{}:{}:{}:4f1a2b:auth:{}", ha1, c.nonce, nc, ha2));
        // Changes the letter case after hashing, so the value is the same number and just its
        // spelling differs.
        if (upper) std::transform(resp.begin(), resp.end(), resp.begin(), ::toupper);
        return fmt::format(
            R"(Authorization: Digest username="{}", realm="OrvaneManager", nonce="{}", uri="{}", algorithm=MD5, )"
            R"(response="{}", opaque="{}", qop=auth, nc={}, cnonce="4f1a2b")",
            user, c.nonce, uri, resp, c.opaque, nc);
    }
};

// A nonce is good for one login. The test logs in, then sends the same header with either cookie
// and finally a fresh answer to the old nonce, and checks that none of this disturbs the login
// already made.
TEST_F(ConsoleDigest, PageChallengeLoginAndReplay) {
    EXPECT_EQ(web(o(), "GET", "/").body, "<p>digest login</p>");
    Challenge c = challenge();
    ASSERT_FALSE(c.cookie.empty());
    Challenge d = challenge();
    EXPECT_NE(c.nonce, d.nonce);
    EXPECT_NE(c.opaque, d.opaque);

    const std::string header = answer(c, "admin", "Secret1");
    auto ok = web(o(), "POST", "/user/auth", c.cookie, std::nullopt, {header});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, message(200, "user login success!"));
    const std::string id = session_of(ok);
    EXPECT_EQ(web(o(), "GET", "/user", id).body, R"({"code":200,"user_name":"admin"})");
    EXPECT_NE(web(o(), "GET", "/v1/server/statistic", id).status, 401);

    // the same header again: with the challenge's cookie it is a replay, with the new one the
    // challenge is gone; both get a new challenge
    for (const std::string& cookie : {c.cookie, id}) {
        // From another address, so these failures don't slow down the logins that other tests make
        // from the default one.
        auto replay = web(o(), "POST", "/user/auth", cookie, std::nullopt, {header}, "127.0.0.7");
        EXPECT_EQ(replay.status, 401);
        EXPECT_TRUE(replay.header("www-authenticate").has_value());
    }
    // a higher count of a spent nonce is no way back in either
    auto later = web(o(), "POST", "/user/auth", c.cookie, std::nullopt, {answer(c, "admin", "Secret1", "00000002")},
                     "127.0.0.7");
    EXPECT_EQ(later.status, 401);
    // the failed attempt left the earlier login in place
    EXPECT_EQ(web(o(), "GET", "/user", id).body, R"({"code":200,"user_name":"admin"})");
}

TEST_F(ConsoleDigest, AFloodOfChallengesLocksNoOneOut) {
    // the browser's prompt is open while a stranger asks for challenges as fast as it can
    Challenge c = challenge();
    zeri::test::CurlSession stranger;
    CurlRequest ask{.method = "POST", .url = o().web_url("/user/auth"), .interface = "127.0.0.9"};
    int challenged = 0;
    // Adds one for each 401, so the total also shows that no request failed or was turned away
    // without the expected status.
    for (int i = 0; i < 20'000; ++i) challenged += stranger.perform(ask).status == 401;
    EXPECT_EQ(challenged, 20'000);

    const std::string header = answer(c, "admin", "Secret1");
    auto ok = web(o(), "POST", "/user/auth", c.cookie, std::nullopt, {header});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, message(200, "user login success!"));
    // the answered nonce is remembered: the same header is a replay
    auto replay = web(o(), "POST", "/user/auth", c.cookie, std::nullopt, {header}, "127.0.0.7");
    EXPECT_EQ(replay.status, 401);
}

TEST_F(ConsoleDigest, WrongAnswersGetANewChallenge) {
    struct Case {
        const char* what;
        // A function rather than a finished header, because every row needs an answer to a
        // challenge fetched just before it is sent.
        std::function<std::string(const Challenge&)> header;
        bool ok;
        // Most rows leave this out and post to the plain path; the rows about the query override
        // it, since the uri in the header has to equal the request's target including the query.
        std::string target = "/user/auth";
    };
    // The Digest login is stricter than the plain one: a user's second password doesn't count, the
    // response must be lower-case hexadecimal and the scheme is matched with its letter case. The
    // rows with a query work as a pair: the same target is accepted with the full uri and refused
    // with the path alone.
    const Case cases[] = {
        {"wrong password", [](const Challenge& c) { return answer(c, "admin", "secret1"); }, false},
        {"unknown user", [](const Challenge& c) { return answer(c, "nobody", "x"); }, false},
        {"upper-case hexadecimal", [](const Challenge& c) { return answer(c, "admin", "Secret1", "00000001", "/user/auth", true); },
         false},
        {"second password of a line", [](const Challenge& c) { return answer(c, "multi", "two"); }, false},
        {"first password of a line", [](const Challenge& c) { return answer(c, "multi", "one"); }, true},
        {"a uri other than the request's", [](const Challenge& c) { return answer(c, "admin", "Secret1", "00000001", "/x"); }, false},
        {"the request's target with its query",
         [](const Challenge& c) { return answer(c, "admin", "Secret1", "00000001", "/user/auth?lang=en"); }, true,
         "/user/auth?lang=en"},
        {"the path alone when the target has a query",
         [](const Challenge& c) { return answer(c, "admin", "Secret1", "00000001", "/user/auth"); }, false,
         "/user/auth?lang=en"},
        {"lower-case scheme",
         [](const Challenge& c) {
             auto h = answer(c, "admin", "Secret1");
             // The first match is the scheme after "Authorization: ", so the hashed parts of the
             // header stay as they were.
             return h.replace(h.find("Digest"), 6, "digest");
         },
         false},
        {"nonce of another challenge",
         [](const Challenge& c) {
             Challenge other = c;
             // Reversed, the nonce keeps its length and characters but is not the one issued. The
             // response is computed over the reversed value and fits it, so the refusal has to
             // come from comparing it with the session's nonce.
             other.nonce = std::string(c.nonce.rbegin(), c.nonce.rend());
             return answer(other, "admin", "Secret1");
         },
         false},
    };
    int row = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Challenge c = challenge();
        // each from an address of its own: failures slow down their address
        auto r = web(o(), "POST", t.target, c.cookie, std::nullopt, {t.header(c)}, fmt::format("127.0.1.{}", ++row));
        EXPECT_EQ(r.status, t.ok ? 200 : 401);
        // The challenge header must accompany a refusal, so that the client can try again, and
        // must not appear on success.
        EXPECT_EQ(r.header("www-authenticate").has_value(), !t.ok);
    }
}

TEST_F(ConsoleDigest, CurlAsASecondClientAndItsHeaderReplayed) {
    zeri::test::TempDir tmp;
    const std::string jar = (tmp.path() / "jar").string();
    // The same jar is read and written: curl returns the challenge's cookie along with its answer,
    // and the cookie of the finished login is left in the file for the second command.
    tmp.write("jar", "");
    // With -v curl writes the headers of both round trips to the error output, where the searches
    // further down pick them up.
    auto r = zeri::test::run_command({"curl", "-sS", "-v", "--digest", "-u", "admin:Secret1", "-c", jar, "-b", jar, "-X",
                                      "POST", o().web_url("/user/auth")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, message(200, "user login success!"));
    auto me = zeri::test::run_command({"curl", "-sS", "-b", jar, o().web_url("/user")});
    EXPECT_EQ(me.out, R"({"code":200,"user_name":"admin"})");

    // curl's own Authorization header (its base64 cnonce may end in "="), sent again with the
    // cookie of the challenge it answered: refused
    std::smatch auth, cookie;
    ASSERT_TRUE(std::regex_search(r.err, auth, std::regex("> (Authorization: Digest [^\r\n]+)"))) << r.err;
    // In curl's trace ">" marks sent and "<" received headers. The search takes the leftmost
    // match, which is the cookie of the 401 and not the one of the later success.
    ASSERT_TRUE(std::regex_search(r.err, cookie, std::regex("< [Ss]et-[Cc]ookie: (id=[A-Za-z0-9_-]+)"))) << r.err;
    auto replay = web(o(), "POST", "/user/auth", cookie[1].str(), std::nullopt, {auth[1].str()}, "127.0.0.8");
    EXPECT_EQ(replay.status, 401);
}

// This suite has no text files under conf/, so reading fails, and the page still gets a JSON reply
// it can parse.
TEST_F(ConsoleDigest, TextsThatCanNotBeReadAnswerJson) {
    auto r = web(o(), "GET", "/resources/text");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, message(500, "read text file fail,internal error!"));
}

// ---- TLS --------------------------------------------------------------------------------------

TEST(ConsoleTls, CookieIsSecureAndOriginsAreHttps) {
    // Declared before the server object and so destroyed after it: the certificate and key stay on
    // disk as long as the server runs.
    zeri::test::TempDir keys;
    // Makes a throwaway self-signed certificate for the loopback address. -nodes leaves the key
    // without a passphrase, which the server could not be asked for here.
    auto made = zeri::test::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         (keys.path() / "key.pem").string(), "-out", (keys.path() / "cert.pem").string(),
                                         "-days", "2", "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    OrvaneOptions opts;
    opts.edit = [&](boost::json::object& server, boost::json::object&) {
        server["web_server"].as_object()["ssl"] = boost::json::object{
            {"enable", true}, {"cert_file", (keys.path() / "cert.pem").string()},
            {"cert_key_file", (keys.path() / "key.pem").string()}};
    };
    opts.files = {{"conf/admin.password", kUsers}};
    Orvane o(opts);
    // Serves both as the start of the URLs and as the console's own origin, so the accepted case
    // compares the very address the request went to.
    const std::string base = fmt::format("https://127.0.0.1:{}", o.web_port());
    auto send = [&](std::string method, std::string path, std::vector<std::string> headers,
                    std::optional<std::string> body = std::nullopt) {
        CurlRequest req{.method = std::move(method), .url = base + path, .headers = std::move(headers), .body = std::move(body)};
        return zeri::test::curl_perform(req);
    };
    auto in = send("POST", "/user/auth", {"Content-Type: application/json"}, R"({"login_name":"admin","pwd":"Secret1"})");
    ASSERT_EQ(in.status, 200) << in.error;
    const std::string cookie = in.header("set-cookie").value_or("");
    // The attributes are those of the plain login with Secure added, which tells browsers to
    // return the cookie over HTTPS only.
    EXPECT_TRUE(cookie.ends_with("; Max-Age=3600; Path=/; HttpOnly; SameSite=Lax; Secure")) << cookie;
    const std::string id = "Cookie: " + session_of(in);
    const std::string save = "/v1/apps/none/setting/save";
    EXPECT_NE(send("POST", save, {id, "Origin: " + base}, "{}").status, 403);
    EXPECT_EQ(send("POST", save, {id, fmt::format("Origin: https://127.0.0.1:{}", o.vod_port())}, "{}").status, 403);
    // without a port both sides mean 443; a plain-HTTP origin means 80
    EXPECT_NE(send("POST", save, {id, "Host: 127.0.0.1", "Origin: https://127.0.0.1"}, "{}").status, 403);
    // The host is the same and no port is given, so the scheme alone decides: 80 against 443.
    EXPECT_EQ(send("POST", save, {id, "Host: 127.0.0.1", "Origin: http://127.0.0.1"}, "{}").status, 403);
}

}  // namespace ws_console_test
