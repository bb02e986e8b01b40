// The console's device, channel and broadcast routes through the real binary with a logged-in
// session: a sipp device registers with the gateway and is listed, renamed and asked for its
// catalog through the console; broadcast channels and plans change conf/vlive.json.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "support/console_session.h"
#include "support/fake_engine.h"
#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/sip_peer.h"

namespace ws_console_device_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::message;
using zeri::test::Orvane;

// The same ids go into sipp's keys, the request paths and the expected replies, so the device that
// registers is the one the checks look for.
constexpr const char* kServer = zeri::test::kGbServer;
constexpr const char* kDevice = zeri::test::kGbDevice;
constexpr const char* kChannel = zeri::test::kGbChannel;
constexpr const char* kPassword = zeri::test::kGbPassword;

// Each test takes media ports of its own: the shards run side by side.
std::string gb_conf(std::uint16_t sip_port, std::string_view ports) { return zeri::test::gateway_conf(sip_port, ports); }

// Sends one request to the console as the logged-in user and returns when the reply is in. The
// content type is set together with a body; a call without one, such as the catalog update below,
// sends neither.
CurlResponse web(const Orvane& o, std::string method, std::string_view path, std::optional<std::string> body = {}) {
    CurlRequest req;
    req.method = std::move(method);
    req.url = o.web_url(path);
    req.headers.push_back("Cookie: id=" + zeri::test::console_session_cookie());
    if (body) {
        req.headers.push_back("Content-Type: application/json");
        req.body = std::move(body);
    }
    return zeri::test::curl_perform(req);
}

// Builds the start options for the tests that need no fake engine. The session key set here has to
// match the one behind console_session_cookie, or the requests of web would count as not logged
// in. The edit expects config_server to be an object already: as_object throws on anything else.
zeri::test::OrvaneOptions options(std::vector<std::pair<std::string, std::string>> files) {
    zeri::test::OrvaneOptions opts;
    opts.edit = [](json::object& server, json::object&) {
        zeri::test::set_console_session_key(server);
        server["config_server"].as_object()["white_ip_list"] = "127.0.0.1";
    };
    opts.files = std::move(files);
    return opts;
}

// sipp registers the device with the gateway and reports its catalog. Nothing is sent again: a
// gateway slow to answer (a busy machine, the sanitizers) would challenge each copy of a REGISTER
// with a nonce of its own, and sipp takes the second challenge for an unexpected message. The
// loopback loses nothing, and the gateway's socket is bound once start-up is over.
zeri::test::CommandResult register_device(std::uint16_t sip_port) {
    const auto scenario = zeri::test::source_dir() / "tests/integration/sipp/device_register.xml";
    // One call is made (-m 1) and its result becomes the exit status. The 60 second limit with
    // -timeout_error turns a silent gateway into a failed status instead of a hanging test, and
    // -nostdin keeps sipp from reading the terminal. The -key pairs fill in the names used by the
    // scenario file; -au and -ap answer the gateway's challenge.
    return zeri::test::run_command(
        {"sipp", fmt::format("127.0.0.1:{}", sip_port), "-sf", scenario.string(), "-i", "127.0.0.1", "-p",
         std::to_string(zeri::test::free_udp_port()), "-m", "1", "-nr", "-timeout", "60s", "-timeout_error", "-nostdin",
         "-key", "device", kDevice, "-key", "server", kServer, "-key", "channel", kChannel, "-key", "channel2",
         "34020000001310000002", "-au", kDevice, "-ap", kPassword});
}

TEST(ConsoleDevices, ASippDeviceIsListedRenamedAndAskedForItsCatalog) {
    // The port is chosen before the server starts because it goes both into the gateway's
    // configuration and into sipp's target address.
    const auto sip_port = zeri::test::free_udp_port();
    Orvane o(options({{"conf/gb28181.json", gb_conf(sip_port, "30700_30799")}}));
    auto r = register_device(sip_port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    CurlResponse list;
    // The device may show up in the list a little after sipp has ended, so the list is polled for
    // up to 8 seconds. The lambda writes to the outer variable: the reply that met the condition
    // is the one parsed below, and on a timeout the last reply is printed.
    ASSERT_TRUE(zeri::test::eventually([&] {
        list = web(o, "GET", "/v1/gb28181/devices?state=online&sort_by=device_id&sort_direction=up");
        return list.status == 200 && list.body.find(kDevice) != std::string::npos;
    }, std::chrono::seconds(8))) << list.body;
    const auto devices = json::parse(list.body).as_object();
    EXPECT_EQ(devices.at("totalCount"), 1);
    const auto& device = devices.at("list").at(0).as_object();
    EXPECT_EQ(device.at("state"), "online");
    // times as local texts, in their places
    ASSERT_TRUE(device.at("latest_regist").is_string()) << list.body;
    // 19 characters is the length of a date and time to the second: 10 for 2030-05-01, one
    // separator and 8 for 10:00:00. The time itself changes from run to run, so its length is
    // checked instead.
    EXPECT_EQ(device.at("latest_regist").as_string().size(), 19u) << list.body;
    // boost::json keeps the members of a parsed object in the order of the text, so the entry
    // before this one is the key written just before it in the reply.
    EXPECT_EQ(std::prev(device.find("latest_regist"))->key(), "latest_heartbeat");
    // The empty page is compared as a whole text, which also fixes the order of its keys. With no
    // rows both page and totalPage are 0, not 1.
    EXPECT_EQ(web(o, "GET", "/v1/gb28181/devices?state=offline").body,
              R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");
    EXPECT_EQ(web(o, "GET", "/v1/gb28181/devices?device_id=nobody").body,
              R"({"code":200,"page":0,"totalPage":0,"totalCount":0,"list":[]})");

    // its channels, none running in the application
    auto channels = web(o, "GET", fmt::format("/v1/apps/gb/gb28181/devices/{}/channels?sort_by=channel_id&sort_direction=down", kDevice));
    ASSERT_EQ(channels.status, 200) << channels.body;
    const auto channel_rows = json::parse(channels.body);
    // The loop below would pass on an empty list without checking anything, so the list has to
    // hold a row first.
    EXPECT_FALSE(channel_rows.at("list").as_array().empty()) << channels.body;
    for (const auto& row : channel_rows.at("list").as_array()) EXPECT_EQ(row.at("state"), "NOTSTART");

    // The unknown key x in the body must not make the console refuse the edit.
    EXPECT_EQ(web(o, "PUT", fmt::format("/v1/gb28181/devices/{}", kDevice), R"({"device_name":"door","x":1})").body,
              message(200, "edit device success"));
    // The new name is waited for in the list, as the reply to the edit may come before the list
    // shows it. The quotes in the search text make it match the whole value and not part of a
    // longer name.
    EXPECT_TRUE(zeri::test::eventually([&] { return web(o, "GET", "/v1/gb28181/devices").body.find("\"door\"") != std::string::npos; }));
    EXPECT_EQ(web(o, "PUT", "/v1/gb28181/devices/34020000001320000009", R"({"device_name":"x"})").body,
              message(404, "the resources is not exist"));
    // sipp has already exited at this point, so this success cannot depend on a device answering
    // the catalog query.
    EXPECT_EQ(web(o, "PUT", fmt::format("/v1/gb28181/devices/{}/channels/update", kDevice)).body,
              message(200, "update channel success"));
    // Unlike the catalog request, the camera command is expected to fail for the same device, and
    // the browser gets a general text without the cause.
    EXPECT_EQ(web(o, "POST", fmt::format("/v1/gb28181/devices/{}/channels/{}/ptz", kDevice, kChannel), R"({"cmd":"STOP"})").body,
              message(500, "send ptz command failed,internal error"));
    // The wording belongs to the route: for the same unknown id the edit above says "the
    // resources" and the delete says "the device".
    EXPECT_EQ(web(o, "DELETE", "/v1/gb28181/devices/34020000001320000009").body, message(404, "the device is not exist"));
    // This has to stay last, since the requests above need the device to be registered.
    EXPECT_EQ(web(o, "DELETE", fmt::format("/v1/gb28181/devices/{}", kDevice)).body, message(200, "delete device success"));
}

// One channel and one plan are taken through their whole life: added, refused as duplicates or
// conflicts, edited, stopped, started and deleted. Each step builds on the file the steps before
// it left behind, so their order matters.
TEST(ConsoleBroadcast, ChannelsAndPlansChangeTheVliveFile) {
    // The channel list starts empty, so index 0 below is the channel this test adds. Two media
    // files exist; c.ts is left out on purpose for the missing file case.
    Orvane o(options({{"conf/vlive.json", R"({"file_dir":"/srv","rtmp":{"host":"127.0.0.1","port":1935},"channels":[]})"},
                      {"media/a.ts", "ts"},
                      {"media/b.mp4", "mp4"}}));
    const std::string dir = (o.dir() / "media").string();
    // Reads and parses the file anew on each call, so a check sees what the last request left on
    // disk. There is no waiting: a change has to be written by the time the console answers. The
    // object is returned by value and so outlives the parsed document.
    auto doc = [&] { return json::parse(o.read("conf/vlive.json")).as_object(); };

    EXPECT_EQ(web(o, "POST", "/v1/vplan/channel/add", R"({"channel_name":"News","app_name":"live","stream_name":"news","tier":2})").body,
              message(200, "add virtual live broadcast channel success"));
    // The same channel without its tier still counts as a duplicate.
    EXPECT_EQ(web(o, "POST", "/v1/vplan/channel/add", R"({"channel_name":"News","app_name":"live","stream_name":"news"})").body,
              message(409, "duplicated resource"));
    // The refused request must not have left a second entry; index 0 is also only valid once the
    // list has one.
    ASSERT_EQ(doc().at("channels").as_array().size(), 1u);
    const auto channel = doc().at("channels").at(0).as_object();
    // The id was not part of the request, so the server has to make one. The paths and plans below
    // are built from it, hence the assertion before at, which would throw on a missing key.
    ASSERT_TRUE(channel.contains("tier") && channel.contains("id")) << o.read("conf/vlive.json");
    EXPECT_EQ(channel.at("tier"), 2);
    const std::string id(channel.at("id").as_string());
    // A single channel is stored and page 2 is asked for, yet the reply must contain it: this list
    // is not cut down to an empty second page.
    auto channels = web(o, "GET", "/v1/vplan/channel/list?page=2");
    ASSERT_NE(channels.body.find(R"("online_state":false)"), std::string::npos) << channels.body;

    // Channel, day and directory are the same for each plan, so two plans can clash by their times
    // alone. Doubled braces are literal ones for fmt.
    const auto plan = [&](std::string_view from, std::string_view to, std::string_view file) {
        return fmt::format(R"({{"channel_id":"{}","start_date":"2030-05-01","start_time":"{}","end_date":"2030-05-01",)"
                           R"("end_time":"{}","file_dir":"{}","file_name":["{}"]}})",
                           id, from, to, dir, file);
    };
    EXPECT_EQ(web(o, "POST", "/v1/vplan/add", plan("10:00", "11:00", "a.ts")).body,
              message(200, "add virtual live broadcast plan success"));
    // the configuration server's own refusals reach the browser as it wrote them
    auto overlap = web(o, "POST", "/v1/vplan/add", plan("10:30", "12:00", "b.mp4"));
    // 10:30 to 12:00 shares the half hour up to 11:00 with the stored plan of 10:00 to 11:00. The
    // file b.mp4 does exist, so the time is the one reason to refuse.
    EXPECT_EQ(overlap.status, 409);
    EXPECT_EQ(overlap.body, message(409, "播出计划的时间范围有冲突"));
    // 12:00 to 13:00 is free, which leaves the missing file as the cause of the refusal.
    EXPECT_EQ(web(o, "POST", "/v1/vplan/add", plan("12:00", "13:00", "c.ts")).body, message(409, "文件不存在:c.ts"));
    // The slot is free here too. A name that climbs out of the directory is refused for its form
    // with a 400, not reported as a missing file with a 409.
    EXPECT_EQ(web(o, "POST", "/v1/vplan/add", plan("12:00", "13:00", "../a.ts")).body,
              message(400, "the property file_name is invalid"));
    // Three plans were refused since the first one was added, and none of them may have reached
    // the file.
    ASSERT_EQ(doc().at("channels").at(0).at("plan").as_array().size(), 1u) << o.read("conf/vlive.json");
    const std::string plan_id(doc().at("channels").at(0).at("plan").at(0).at("id").as_string());

    auto plans = web(o, "GET", "/v1/vplan/list/" + id);
    ASSERT_NE(plans.body.find(plan_id), std::string::npos) << plans.body;
    // The edit carries no channel id, as the path names both channel and plan. It moves the plan
    // to 12:00 and swaps its file, so the two checks after it can tell the new values from the old
    // a.ts at 10:00.
    auto edit = fmt::format(R"({{"start_date":"2030-05-01","start_time":"12:00","end_date":"2030-05-01","end_time":"13:00",)"
                            R"("file_dir":"{}","file_name":["b.mp4"]}})", dir);
    EXPECT_EQ(web(o, "PUT", fmt::format("/v1/vplan/channel/{}/plan/{}/edit", id, plan_id), edit).body,
              message(200, "edit broadcast plan success"));
    EXPECT_EQ(doc().at("channels").at(0).at("plan").at(0).at("file_name"), json::parse(R"(["b.mp4"])"));
    // The request sends start_date and start_time as flat keys; the file keeps them inside one
    // start object.
    EXPECT_EQ(doc().at("channels").at(0).at("plan").at(0).at("start").at("time"), "12:00");

    EXPECT_EQ(web(o, "PUT", fmt::format("/v1/vplan/channel/{}/stop", id), R"({"app_name":"","stream_name":""})").body,
              message(200, "stop broadcast channel success"));
    // A stopped channel stays in the file with its plans and is marked by this key.
    EXPECT_EQ(doc().at("channels").at(0).at("enable"), false);
    EXPECT_EQ(web(o, "PUT", fmt::format("/v1/vplan/channel/{}/start", id), R"({"app_name":"live","stream_name":"news"})").body,
              message(200, "start broadcast channel success"));
    // started: no `enable` false left (the configuration server drops the key)
    EXPECT_FALSE(doc().at("channels").at(0).as_object().contains("enable")) << o.read("conf/vlive.json");

    EXPECT_EQ(web(o, "POST", "/v1/vplan/setting", fmt::format(R"({{"path":"{}"}})", dir)).body,
              message(200, "save setting of virtual broadcast plan success"));
    // The setting arrives as path and is stored as file_dir. The file began with /srv there, so
    // this also shows that the old value was replaced.
    EXPECT_EQ(doc().at("file_dir"), json::value(dir));
    // Reading the setting back turns file_dir into path again.
    EXPECT_EQ(web(o, "GET", "/v1/vplan/setting").body, fmt::format(R"({{"code":200,"data":{{"path":"{}"}}}})", dir));

    EXPECT_EQ(web(o, "DELETE", fmt::format("/v1/vplan/channel/{}/plan/{}", id, plan_id)).body,
              message(200, "delete virtual broadcast plan success"));
    // Deleting the last plan leaves an empty array behind: at would throw if the key had gone with
    // it.
    EXPECT_EQ(doc().at("channels").at(0).at("plan").as_array().size(), 0u);
    EXPECT_EQ(web(o, "DELETE", "/v1/vplan/channel/" + id).body, message(200, "delete virtual broadcast channel success"));
    EXPECT_EQ(doc().at("channels").as_array().size(), 0u);
}

// Headless Chromium on a small stream page of the console: the stream list sorted and paged by
// the server as the page asks, and one invitation of the registered device's channel.
TEST(ConsoleStreamBrowser, SortsAndPagesTheStreamListAndInvitesADevice) {
    const fs::path browser_dir = zeri::test::source_dir() / "tests/browser";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium: scripts/install-deps.sh installs it";
    // Without a browser the test is skipped, but a machine that has Chromium and lacks the node
    // package fails here.
    ASSERT_TRUE(fs::exists(browser_dir / "node_modules/playwright-core"))
        << "playwright-core missing: scripts/install-deps.sh test installs it";
    // A trial run on a blank page, with no shell in between, tells a browser that cannot start
    // from a page that does not work.
    if (zeri::test::run_command({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--dump-dom",
                                 "about:blank"})
            .status != 0)
        GTEST_SKIP() << "chromium can not run here";

    // The engine is created before the server because its port goes into the options. Locals are
    // destroyed in reverse order, so the server also stops before the engine it talks to.
    zeri::test::FakeEngine engine;
    // The engine reports cam2 alone as running. The other two sources exist just as files, so
    // their rows have to say NOTSTART.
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
    const auto sip_port = zeri::test::free_udp_port();
    // The port range differs from the one in the device test, and the same sip_port goes to sipp
    // below.
    opts.files.emplace_back("conf/gb28181.json", gb_conf(sip_port, "30800_30899"));
    zeri::test::Orvane o(opts);
    auto registered = register_device(sip_port);
    ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
    // The script invites the device's channel, so the device has to be known to the console before
    // the browser starts.
    ASSERT_TRUE(zeri::test::eventually([&] { return web(o, "GET", "/v1/gb28181/devices").body.find(kDevice) != std::string::npos; },
                                       std::chrono::seconds(8)));

    // node finds playwright-core beside the script, wherever it runs from
    const auto ran = zeri::test::run_command({"node", (browser_dir / "console_stream.mjs").string(),
                                              fmt::format("http://127.0.0.1:{}", o.web_port()),
                                              zeri::test::console_session_cookie(), kDevice, kChannel});
    const std::string& out = ran.out;
    ASSERT_EQ(ran.status, 0) << out << ran.err;
    // The script may print other lines before its result. The search finds the key "first" and
    // goes back to the nearest opening brace, so that key has to be the first one of the object.
    // Parsing runs to the end of the output, which means nothing but white space may follow the
    // JSON.
    const auto seen = boost::json::parse(out.substr(out.rfind('{', out.find("\"first\"")))).as_object();
    // names descending, two a page: cam3 cam2 | cam1
    EXPECT_EQ(seen.at("first").at("pages"), "1/2 of 3") << out;
    // Each row holds name, state and address as the page shows them. The state of cam2 comes from
    // the engine, while cam3 has none there. Three rows at two a page make two pages.
    EXPECT_EQ(boost::json::serialize(seen.at("first").at("rows")),
              R"([["cam3","NOTSTART","rtsp://h/3"],["cam2","streaming","rtsp://h/2"]])");
    EXPECT_EQ(seen.at("second").at("pages"), "2/2 of 3");
    EXPECT_EQ(boost::json::serialize(seen.at("second").at("rows")), R"([["cam1","NOTSTART","rtsp://h/1"]])");
    // the gateway sent the device its INVITE
    EXPECT_EQ(seen.at("invite"), "200 start invite success!");
    // The reply text alone does not show which way the request went. The log line does: the
    // console sent it on to the REST server, with the device before the channel in the path. The
    // line may be written late, so it is polled.
    EXPECT_TRUE(zeri::test::eventually([&] {
        return o.read("logs/zeri-access.log")
                   .find(fmt::format("zeri::ws::channel::start - send request to Orvane Rest Server : put "
                                     "http://127.0.0.1:{}/v1/gb28181/34020000001320000001/34020000001310000001/invite",
                                     o.rest_port())) != std::string::npos;
    }));
}

}  // namespace ws_console_device_test
