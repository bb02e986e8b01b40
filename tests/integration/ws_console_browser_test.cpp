// Headless Chromium on a small test page of the console: a session, a chunked upload with
// File.slice + fetch, the listing, a log file download (name and bytes) and one setting change.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/console_session.h"
#include "support/fake_engine.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace ws_console_browser_test {

namespace fs = std::filesystem;

// stdout and the exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    // The pipe carries stdout alone, so the redirect folds stderr in and a failed assertion can
    // print the error text. In an && chain it applies to the last command.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {"popen failed", -1};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    // pclose gives a wait status, not an exit code: exit 1 typically arrives as 256 and
    // WEXITSTATUS turns it back into 1. A command killed by a signal has no exit code and becomes
    // -1, which the status checks below treat as a failure.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ConsoleBrowser, UploadsInChunksListsDownloadsAndSaves) {
    const fs::path browser_dir = zeri::test::source_dir() / "tests/browser";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium: scripts/install-deps.sh installs it";
    ASSERT_TRUE(fs::exists(browser_dir / "node_modules/playwright-core"))
        << "playwright-core missing: scripts/install-deps.sh test installs it";
    // The binary can exist and still not start, so a blank page is tried first. That keeps a limit
    // of the machine from looking like a failure of the console.
    if (run("/usr/bin/chromium --headless=new --no-sandbox --disable-gpu --dump-dom about:blank").second != 0)
        GTEST_SKIP() << "chromium can not run here";

    zeri::test::FakeEngine engine;
    zeri::test::OrvaneOptions opts;
    opts.engine_port = engine.port();
    opts.edit = [](boost::json::object& server, boost::json::object&) {
        zeri::test::set_console_session_key(server);
    };
    std::string log(5000, '\0');
    std::mt19937 rng(5);
    for (auto& c : log) c = static_cast<char>('a' + rng() % 26);
    opts.files = {
        {"conf/content.json", R"([{"name":"media","path":"content"}])"},
        {"content/.keep", ""},
        {"logs/sample.log", log},
        {"static/console_app_test.html", zeri::test::read_whole_file(browser_dir / "console_app.html")},
    };
    zeri::test::Orvane o(opts);

    // 3 MiB plus 123 bytes makes the last chunk a short one: with 1 MiB slices, for instance,
    // there are three full chunks and a tail of 123. The bytes take all values, zero and line
    // breaks included, so a text conversion on the way would show.
    std::string upload(3 * 1024 * 1024 + 123, '\0');
    for (auto& c : upload) c = static_cast<char>(rng());
    const fs::path source = o.dir() / "upload_src.bin";
    o.tmp().write("upload_src.bin", upload);
    const fs::path downloads = o.dir() / "downloads";
    fs::create_directories(downloads);

    const std::string cookie = zeri::test::console_session_cookie();
    // The script name is relative, hence the cd. The quotes keep a path with spaces in one
    // argument.
    auto [out, status] = run(fmt::format("cd '{}' && node console_app.mjs 'http://127.0.0.1:{}' '{}' '{}' '{}'",
                                         browser_dir.string(), o.web_port(), cookie, source.string(),
                                         downloads.string()));
    ASSERT_EQ(status, 0) << out;
    // Comparing the whole file shows that the chunks were joined in order with none lost or
    // doubled.
    EXPECT_EQ(zeri::test::read_whole_file(o.dir() / "content/upload_src.bin"), upload);
    EXPECT_EQ(zeri::test::read_whole_file(downloads / "sample.log"), log);
}

}  // namespace ws_console_browser_test
