// Headless Chromium on a small test page of the console: a session, a chunked upload with
// File.slice + fetch, the listing, a log file download (name and bytes) and one setting change.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "net/session_seal.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace ws_console_browser_test {

namespace fs = std::filesystem;

constexpr const char* kSessionKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::string out(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// stdout and the exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {"popen failed", -1};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ConsoleBrowser, UploadsInChunksListsDownloadsAndSaves) {
    const fs::path browser_dir = zeri::test::source_dir() / "tests/browser";
    if (!fs::exists(browser_dir / "node_modules/puppeteer-core") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium or puppeteer-core missing: scripts/install-deps.sh installs them";
    if (run("/usr/bin/chromium --headless=new --no-sandbox --disable-gpu --dump-dom about:blank").second != 0)
        GTEST_SKIP() << "chromium can not run here";

    zeri::test::FakeEngine engine;
    zeri::test::OrvaneOptions opts;
    opts.engine_port = engine.port();
    opts.edit = [](boost::json::object& server, boost::json::object&) {
        server["web_server"].as_object()["session_key"] = kSessionKey;
    };
    std::string log(5000, '\0');
    std::mt19937 rng(5);
    for (auto& c : log) c = static_cast<char>('a' + rng() % 26);
    opts.files = {
        {"conf/content.json", R"([{"name":"media","path":"content"}])"},
        {"content/.keep", ""},
        {"logs/sample.log", log},
        {"static/console_app_test.html", read_file(browser_dir / "console_app.html")},
    };
    zeri::test::Orvane o(opts);

    std::string upload(3 * 1024 * 1024 + 123, '\0');
    for (auto& c : upload) c = static_cast<char>(rng());
    const fs::path source = o.dir() / "upload_src.bin";
    o.tmp().write("upload_src.bin", upload);
    const fs::path downloads = o.dir() / "downloads";
    fs::create_directories(downloads);

    const std::string cookie =
        zeri::net::seal_session({{"user", "admin"}}, *zeri::net::session_key_from_hex(kSessionKey));
    auto [out, status] = run(fmt::format("cd '{}' && node console_app.mjs 'http://127.0.0.1:{}' '{}' '{}' '{}'",
                                         browser_dir.string(), o.web_port(), cookie, source.string(),
                                         downloads.string()));
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(read_file(o.dir() / "content/upload_src.bin"), upload);
    EXPECT_EQ(read_file(downloads / "sample.log"), log);
}

}  // namespace ws_console_browser_test
