// Headless Chromium against the console: starts a console with the plain login and one with the
// Digest login, then runs console.js (playwright-core) against both in one browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "net/session_seal.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace browser_test {

namespace fs = std::filesystem;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;

// 64 bytes in hexadecimal, so the test can seal cookies the console opens.
constexpr const char* kSessionKey =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0"
    "f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff00";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The first of the names that is an executable file on PATH (or a path as it is).
std::optional<std::string> find_program(std::initializer_list<const char*> names) {
    const char* path = std::getenv("PATH");
    for (const char* name : names) {
        if (std::string_view(name).find('/') != std::string_view::npos) {
            if (::access(name, X_OK) == 0) return name;
            continue;
        }
        std::string_view dirs = path ? path : "/usr/bin:/bin";
        while (!dirs.empty()) {
            const auto colon = dirs.find(':');
            const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        }
    }
    return std::nullopt;
}

// The demo's pages and texts, as ./run.sh installs them, and the test's own files.
OrvaneOptions console_options(const char* auth) {
    OrvaneOptions opts;
    opts.edit = [auth](boost::json::object& server, boost::json::object&) {
        auto& web = server["web_server"].as_object();
        web["auth"] = auth;
        web["session_key"] = kSessionKey;
    };
    const fs::path example = zeri::test::source_dir() / "example";
    for (const auto& e : fs::directory_iterator(example / "static"))
        opts.files.emplace_back("static/" + e.path().filename().string(), slurp(e.path()));
    for (const char* text : {"text_en.json", "text_zh.json"})
        opts.files.emplace_back(std::string("conf/") + text, slurp(example / "conf" / text));
    opts.files.emplace_back("conf/admin.password", "admin Secret1\n");
    opts.files.emplace_back("conf/hostile.json", R"({"host":"127.0.0.1","port":8000,"streams":[
        {"title":"<img src=x onerror=\"window.__xss=1;alert(1)\">","app":"a\"><script>alert(3)</script>","stream":"s"}]})");
    return opts;
}

TEST(ConsoleBrowser, LoginSessionOriginAndPlayers) {
    auto chromium = find_program({"chromium", "chromium-browser"});
    if (!chromium) GTEST_SKIP() << "no chromium on this machine";
    auto node = find_program({"node", "nodejs"});
    ASSERT_TRUE(node) << "node is missing: scripts/install-deps.sh test installs it";
    const fs::path dir = zeri::test::source_dir() / "tests/browser";
    ASSERT_TRUE(fs::exists(dir / "node_modules/playwright-core"))
        << "playwright-core is missing: scripts/install-deps.sh test installs it into tests/browser/";

    Orvane plain(console_options(""));
    Orvane digest(console_options("Digest"));

    const auto parsed = zeri::net::session_key_from_hex(kSessionKey);
    ASSERT_TRUE(parsed);
    const auto key = *parsed;
    const auto now = std::chrono::system_clock::now();
    boost::json::object cfg{
        {"chromium", *chromium},
        {"plain", plain.web_url("")},
        {"digest", digest.web_url("")},
        // another origin on this host: a port nothing of ours serves pages on
        {"other_origin", fmt::format("http://127.0.0.1:{}", plain.vod_port())},
        {"user", "admin"},
        {"password", "Secret1"},
        {"expired_cookie", zeri::net::seal_session({{"user", "admin"}}, key, now - std::chrono::hours(2))},
        {"fresh_cookie", zeri::net::seal_session({{"user", "admin"}}, key, now)},
    };
    auto r = zeri::test::run_command({*node, (dir / "console.js").string(), boost::json::serialize(cfg)});
    std::cout << r.out;
    if (r.status == 77) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}

}  // namespace browser_test
