// Headless Chromium on a small stream page of the console: the stream list sorted and paged by
// the server as the page asks, and one device invitation typed in and sent.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/console_session.h"
#include "support/fake_engine.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace ws_console_stream_browser_test {

namespace fs = std::filesystem;

// Runs the page against three stored sources with no device registered. The node script does the
// clicking and prints what it saw as JSON, which the test then compares; the server's log shows
// where the invitation was sent.
TEST(ConsoleStreamBrowser, SortsAndPagesTheStreamListAndInvitesADevice) {
    const fs::path browser_dir = zeri::test::source_dir() / "tests/browser";
    // Here a missing node package skips the test in the same way as a missing browser.
    if (!fs::exists(browser_dir / "node_modules/puppeteer-core") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium or puppeteer-core missing: scripts/install-deps.sh installs them";
    // Chromium can be installed and still fail to start, so its exit status on a blank page
    // decides whether the test goes on.
    if (zeri::test::run_command({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--dump-dom",
                                 "about:blank"})
            .status != 0)
        GTEST_SKIP() << "chromium can not run here";

    // Declared before the server, the engine can hand over its port and is destroyed after it.
    zeri::test::FakeEngine engine;
    // With cam2 as the one running stream, the joined list has to mix a state from the engine with
    // NOTSTART for cam1 and cam3.
    engine.on("GET", "/v1/applications/live/streams",
              zeri::test::FakeReply{.body = R"({"code":200,"data":{"list":[)"
                                            R"({"name":"cam2","url":"rtsp://h/2","state":"streaming"}]}})"});
    zeri::test::OrvaneOptions opts;
    opts.templates = false;
    opts.engine_port = engine.port();
    opts.edit = [](boost::json::object& server, boost::json::object&) {
        zeri::test::set_console_session_key(server);
        server["config_server"].as_object()["white_ip_list"] = "127.0.0.1";
    };
    opts.files = {
        {"conf/live/application.json", R"({"app_type":"live","source_type":"RTMP_PULL"})"},
        {"conf/live/source/cam1.stream", R"({"url":"rtsp://h/1"})"},
        {"conf/live/source/cam2.stream", R"({"url":"rtsp://h/2"})"},
        {"conf/live/source/cam3.stream", R"({"url":"rtsp://h/3"})"},
        {"static/console_stream_test.html", zeri::test::read_whole_file(browser_dir / "console_stream.html")},
    };
    // The files hold no gateway configuration and no device registers, which is what leads the
    // invitation to its 404 below.
    zeri::test::Orvane o(opts);

    // node finds puppeteer-core beside the script, wherever it runs from
    const auto ran = zeri::test::run_command({"node", (browser_dir / "console_stream.mjs").string(),
                                              fmt::format("http://127.0.0.1:{}", o.web_port()),
                                              zeri::test::console_session_cookie(), "34020000001320000001",
                                              "34020000001310000001"});
    const std::string& out = ran.out;
    ASSERT_EQ(ran.status, 0) << out << ran.err;
    // Skips whatever was printed ahead of the result: from the key "first" the search goes back to
    // the nearest brace. The key therefore has to open the object, and the JSON has to be the last
    // thing in the output.
    const auto seen = boost::json::parse(out.substr(out.rfind('{', out.find("\"first\"")))).as_object();
    // names descending, two a page: cam3 cam2 | cam1
    EXPECT_EQ(seen.at("first").at("pages"), "1/2 of 3") << out;
    EXPECT_EQ(boost::json::serialize(seen.at("first").at("rows")),
              R"([["cam3","NOTSTART","rtsp://h/3"],["cam2","streaming","rtsp://h/2"]])");
    EXPECT_EQ(seen.at("second").at("pages"), "2/2 of 3");
    // Two of the three rows were on page one, so a single row is left, the lowest name in
    // descending order.
    EXPECT_EQ(boost::json::serialize(seen.at("second").at("rows")), R"([["cam1","NOTSTART","rtsp://h/1"]])");
    // no such device on this gateway: the console's own text for the REST server's 404
    EXPECT_EQ(seen.at("invite"), "404 the app or channel referred is not exist!");
    // A 404 could also come from the console itself; this line shows that the request did go out
    // to the REST server. It is polled because the log can lag behind the reply.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-access.log")
                   .find(fmt::format("zeri::ws::channel::start - send request to Orvane Rest Server : put "
                                     "http://127.0.0.1:{}/v1/gb28181/34020000001320000001/34020000001310000001/invite",
                                     o.rest_port())) != std::string::npos;
    }));
}

}  // namespace ws_console_stream_browser_test
