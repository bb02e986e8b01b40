// The REST server's GB28181 device and channel routes, acting on the gateway of the same process:
// a sipp device registered with the gateway is listed, edited, asked for its catalog, steered,
// invited (its stream republished to nginx-rtmp), released and deleted; a registry loaded from
// its file and a socket of the test's own show the bytes each route sends; without the gateway
// every route answers its own failure.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <future>
#include <regex>
#include <thread>

#include "core/json.h"
#include "support/nginx_rtmp.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/ps_feed.h"
#include "support/sip_peer.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_device_test {

using zeri::test::Orvane;
namespace fs = std::filesystem;

// Ids, password and conf come from the shared support headers, so the sipp scenarios, the device
// records and the expected replies name the same device. An id is 20 digits here, which is why
// 340200000, with nine, serves below as the malformed one.
constexpr const char* kServer = zeri::test::kGbServer;
constexpr const char* kDevice = zeri::test::kGbDevice;
constexpr const char* kChannel = zeri::test::kGbChannel;
constexpr const char* kChannel2 = "34020000001310000002";
// Digits 11 to 13 are 111, from which the file list names this device a DVR. The catalog and edit
// test relies on that, so another id here needs another expected type there.
constexpr const char* kOffline = "34020000001110000002";
constexpr const char* kPassword = zeri::test::kGbPassword;

// Builds the reply byte for byte, because bodies are compared as strings: the order of the keys
// and the absence of spaces count. The text goes in unescaped, so it must hold no quote or
// backslash.
std::string msg(long code, std::string_view text) { return fmt::format(R"({{"code":{},"message":"{}"}})", code, text); }

// The range is written first_last with both ends included: 31000_31004 yields the two ports 31000
// and 31004. The extra text is pasted into the JSON as it stands, so it has to bring its own
// leading comma.
std::string gb_conf(std::uint16_t sip_port, std::string_view port_range, std::string_view extra = "") {
    return zeri::test::gateway_conf(sip_port, port_range, true, extra);
}

// The logs are read while the server is still starting, when a file may not be there yet. An
// absent file reads as empty, so a poll simply finds nothing and tries again.
std::string read_or_empty(const Orvane& orvane, const char* rel) {
    return orvane.exists(rel) ? orvane.read(rel) : std::string();
}
std::string signal_log(const Orvane& orvane) { return read_or_empty(orvane, "logs/gb28181-down-signal.log"); }
std::string access_log(const Orvane& orvane) { return read_or_empty(orvane, "logs/zeri-access.log"); }

// The start line is accepted from either log. Tests assert this before they send anything, as a
// request made earlier could meet a gateway that is not up yet.
bool gateway_started(const Orvane& orvane) {
    return zeri::test::eventually([&] {
        const std::string needle = "start GB28181 sip signal service success";
        return signal_log(orvane).find(needle) != std::string::npos || access_log(orvane).find(needle) != std::string::npos;
    });
}

// A body that is not JSON makes parse throw, which fails the test at that point. Callers copy what
// they take out of the result, because the parsed value is a temporary that dies with the
// statement.
boost::json::value json_of(const zeri::test::CurlResponse& r) { return boost::json::parse(r.body); }

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The callers compare counts before and after a step instead of searching a
// log that already holds older matches.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Handed to both the registering and the waiting sipp runs as the values their scenarios fill in,
// so one table keeps the ids in the scenarios equal to those the tests assert.
const std::vector<std::pair<std::string, std::string>> kSippKeys = {
    {"device", kDevice}, {"server", kServer}, {"channel", kChannel}, {"channel2", kChannel2}};

// sipp waiting for the gateway's requests, started in the background.
std::future<zeri::test::CommandResult> sipp_waiting(const char* scenario, std::uint16_t port, fs::path messages,
                                                    int calls = 1) {
    // The lambda copies its captures because it runs on after this function has returned. The
    // scenario name is copied as a pointer only, so pass a literal. The future comes from
    // std::async, hence its destructor waits for sipp to end: a test that leaves early through a
    // failed ASSERT still blocks until then.
    auto run = std::async(std::launch::async, [=] {
        return zeri::test::run_sipp(scenario, port, messages, std::nullopt, kSippKeys, std::nullopt, calls);
    });
    // The gateway sends each request once: sipp must hold its port first.
    EXPECT_TRUE(zeri::test::eventually([&] { return zeri::test::udp_port_bound(port); }));
    return run;
}

// One session told in order, each step resting on the one before: registering fills the registry,
// the catalog gives the channels, the invitation needs the registered address, and deletion comes
// last because the routes before it look the device up. nginx is declared before the server, so it
// is destroyed after it and outlives the publisher.
TEST(RsDeviceRoutes, SippDeviceIsListedEditedSteeredInvitedReleasedAndDeleted) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    zeri::test::NginxRtmp nginx;
    zeri::test::TempDir tmp;
    // made before the session starts: its receiver gives up after 3 s without data
    const auto& stream = zeri::test::ps::fixture_stream();
    ASSERT_FALSE(stream.video.empty());
    const auto sip_port = zeri::test::free_udp_port();
    // Starts with a comma because it is pasted behind another field of the conf. With audio on,
    // the recording checked at the end is expected to hold a sound track as well.
    const auto rtmp = fmt::format(
        R"(, "audio": true, "rtmp": {{"host": "127.0.0.1", "port": {}, "connect_timeout": 2000, "reconnect_interval": 500}})",
        nginx.port());
    auto conf = gb_conf(sip_port, "30400_30499", rtmp);
    // 16 is the length of the text replaced, quotes included. If the shared conf were written
    // differently, find would return npos and replace would throw, so the test cannot run on with
    // the wrong application name.
    conf.replace(conf.find("\"app_name\": \"gb\""), 16, "\"app_name\": \"" + nginx.app() + "\"");
    Orvane orvane{{.files = {{"conf/gb28181.json", conf}}}};
    ASSERT_TRUE(gateway_started(orvane));

    // One port for the whole test: the gateway sends to the address the device registered from, so
    // the later sipp runs must bind this same port. The registering run has ended by then and
    // given it up.
    const auto device_port = zeri::test::free_udp_port();
    auto reg = zeri::test::run_sipp("device_register.xml", device_port, tmp.path() / "register.log", sip_port, kSippKeys,
                                    std::pair<std::string, std::string>{kDevice, kPassword});
    ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
    // The gateway asks a new device for its catalog a second after it registers: that query must
    // be gone before the scenarios below wait for ours. It is logged as it is sent (the device's
    // own catalog MESSAGEs, logged as received, name the server in their request line).
    const std::string to_device = fmt::format("------> 127.0.0.1:{}\n\n", device_port);
    const std::string catalog_query = to_device + fmt::format("MESSAGE sip:{}@", kDevice);
    ASSERT_TRUE(zeri::test::eventually([&] { return count(signal_log(orvane), catalog_query) >= 1; },
                                       std::chrono::seconds(8)));

    // Listed with its 17 keys in their order, and found by both filters.
    auto listed = orvane.rs("GET", "/v1/gb28181/devices");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // Copied out of the parsed reply, which is gone at the end of the statement.
    const auto rows = json_of(listed).at("list").as_array();
    ASSERT_EQ(rows.size(), 1u) << listed.body;
    // boost::json keeps the keys of a parsed object in the order they were written, so comparing
    // vectors checks the order as well as the names. A key added to the route's rows has to be
    // added here at its place.
    std::vector<std::string> keys;
    for (const auto& kv : rows[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "device_type", "local_ip", "local_port",
                                              "external_ip", "external_port", "signal_transport", "media_transport",
                                              "channel_count", "state", "vendor", "latest_heartbeat", "latest_regist",
                                              "update_time", "first_regist_time", "expires"}));
    EXPECT_EQ(rows[0].at("device_id"), kDevice);
    EXPECT_EQ(rows[0].at("device_type"), "IPC");
    EXPECT_EQ(rows[0].at("external_ip"), "127.0.0.1");
    EXPECT_EQ(rows[0].at("external_port").to_number<int>(), device_port);
    // A filter matches on part of a value: 1320 is found inside the id and 127.0.0 inside the
    // address. An empty value filters nothing and still lists the device, while 10.0. and 99999
    // match nothing and give an empty list with no error.
    for (const auto& [query, n] : {std::pair{"?device_id=1320&device_ip=127.0.0", 1u}, std::pair{"?device_ip=10.0.", 0u},
                                   std::pair{"?device_id=&device_ip=", 1u}, std::pair{"?device_id=99999", 0u}}) {
        auto r = orvane.rs("GET", std::string("/v1/gb28181/devices") + query);
        EXPECT_EQ(json_of(r).at("list").as_array().size(), n) << query << " " << r.body;
    }

    // Its channels as the catalog reported them.
    const std::string channels = fmt::format("/v1/gb28181/devices/{}/channels", kDevice);
    EXPECT_EQ(json_of(orvane.rs("GET", channels)).at("list").as_array().size(), 2u);
    auto online = json_of(orvane.rs("GET", channels + "?state=ONLINE")).at("list").as_array();
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].at("device_id"), kChannel);
    EXPECT_EQ(online[0].at("manufacturer"), "sipp");
    // The four digits are enough to pick the second channel. Its manufacturer has to be present
    // and null: at() would throw on an absent key, and the row keeps the full 17 keys.
    auto yard = json_of(orvane.rs("GET", channels + "?channel_id=0002")).at("list").as_array();
    ASSERT_EQ(yard.size(), 1u);
    EXPECT_TRUE(yard[0].at("manufacturer").is_null());
    EXPECT_EQ(yard[0].as_object().size(), 17u);

    // Edited: the registry at once, the device file at the gateway's next save.
    auto edited = orvane.rs("PUT", fmt::format("/v1/gb28181/devices/{}", kDevice), R"({"device_name":"Gate 1"})");
    EXPECT_EQ(edited.body, msg(200, "edit device success"));
    EXPECT_EQ(json_of(orvane.rs("GET", "/v1/gb28181/devices")).at("list").at(0).at("device_name"), "Gate 1");
    // Polled because the save happens on the gateway's own schedule. The status is looked at
    // first, since this route answers 404 when there is no device file.
    EXPECT_TRUE(zeri::test::eventually([&] {
        auto r = orvane.rs("GET", "/v1/gb28181/local/devices");
        return r.status == 200 && r.body.find(R"("device_name":"Gate 1")") != std::string::npos;
    }, std::chrono::seconds(8)));

    // A catalog query, then a PTZ command, which the gateway stops once the device has answered.
    const auto message_log = tmp.path() / "messages.log";
    // Three calls: the catalog query, the PTZ command and the stop that follows it. With fewer,
    // sipp would leave before the stop arrived; with more, the get below would wait for a request
    // that does not come.
    auto device = sipp_waiting("uas_message.xml", device_port, message_log, 3);
    const std::string from_device = fmt::format("received udp message : 127.0.0.1:{} ------> ", device_port);
    // Taken before the query goes out, because the log already holds what the device sent while
    // registering. One more line than this means that the query was answered.
    const auto answers = count(signal_log(orvane), from_device);
    EXPECT_EQ(orvane.rs("PUT", channels + "/update").body, msg(200, "send catalog query command success!"));
    // the device has answered the query before the command goes
    EXPECT_TRUE(zeri::test::eventually([&] { return count(signal_log(orvane), from_device) > answers; }));
    EXPECT_EQ(orvane.rs("POST", fmt::format("/v1/gb28181/devices/{}/channels/{}/ptz", kDevice, kChannel), R"({"cmd":"left"})")
                  .body,
              msg(200, "send ptz command success!"));
    // get waits until sipp has served its three calls, so the message log is complete when it is
    // read below.
    auto answered = device.get();
    EXPECT_EQ(answered.status, 0) << answered.out << answered.err << zeri::test::file_text(message_log);
    const auto seen = zeri::test::file_text(message_log);
    EXPECT_NE(seen.find(fmt::format("MESSAGE sip:{}@3402000000 SIP/2.0", kDevice)), std::string::npos) << seen;
    EXPECT_NE(seen.find(fmt::format("<CmdType>Catalog</CmdType>\n<SN>")), std::string::npos) << seen;
    // The last byte of a code is the low byte of the sum of the seven before it. For left, in hex,
    // A5+0F+01+02+81 is 138, hence 38; for the stop, whose command and speed bytes are zero,
    // A5+0F+01 is B5.
    const auto left = seen.find("<PTZCmd>A50F010281000038</PTZCmd>");
    const auto stop = seen.find("<PTZCmd>A50F0100000000B5</PTZCmd>");
    EXPECT_NE(left, std::string::npos) << seen;
    EXPECT_NE(stop, std::string::npos) << seen;
    // Both codes are known to be present, so comparing their offsets checks that the stop was sent
    // after the movement.
    EXPECT_LT(left, stop);
    // Two are the movement and the stop. The catalog query is not counted, as it is addressed to
    // the device's id and not to the channel's.
    EXPECT_EQ(count(seen, fmt::format("MESSAGE sip:{}@3402000000 SIP/2.0", kChannel)), 2u) << seen;

    // Invited: the channel's stream goes on to nginx.
    const auto invite_log = tmp.path() / "invite.log";
    // A single call spans the whole dialog, from the INVITE to the BYE sent by the release step
    // further down. It must therefore be waiting before the route is called, and its result is
    // collected only after the release.
    auto call = sipp_waiting("uas_gateway_bye.xml", device_port, invite_log);
    EXPECT_EQ(orvane.rs("PUT", fmt::format("/v1/gb28181/{}/{}/invite", kDevice, kChannel)).body,
              msg(200, "send invite request success!"));
    // The media session starts after the device has answered, so from here on the invite log holds
    // the offer that is read next.
    ASSERT_TRUE(zeri::test::eventually([&] {
        return signal_log(orvane).find(fmt::format("start the media session {}_{}", kDevice, kChannel)) != std::string::npos;
    }));
    std::smatch m;
    // The matches in m point into this string, so it needs a name and must live as long as they
    // are read. The port is taken out of m before the second search overwrites it.
    const auto offer = zeri::test::file_text(invite_log);
    ASSERT_TRUE(std::regex_search(offer, m, std::regex("m=video ([0-9]+) RTP/AVP 96 97 98"))) << offer;
    const auto media_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    // The first port of the configured range, as nothing has reserved one before.
    EXPECT_EQ(media_port, 30400);
    // The offer names the stream's SSRC as ten decimal digits. That can exceed a signed int, hence
    // stoul and not stoi; the packets sent below carry the same number.
    ASSERT_TRUE(std::regex_search(offer, m, std::regex("y=([0-9]{10})")));
    const auto ssrc = static_cast<std::uint32_t>(std::stoul(m[1]));
    // The publisher publishes before the first picture: once nginx has it, no picture is missed.
    ASSERT_TRUE(nginx.wait_publishes(1, std::chrono::seconds(3))) << nginx.error_log();
    zeri::test::ps::UdpSender media;
    zeri::test::ps::send_packs(media, media_port, zeri::test::ps::make_packs(stream), ssrc, true);

    // Released: the device sees the BYE of its dialog, the publisher leaves nginx.
    const std::string bye = fmt::format("/v1/gb28181/devices/{}/{}/bye", kDevice, kChannel);
    // The first call ends the session and forgets it, so repeating it finds nothing to close and
    // answers 500.
    EXPECT_EQ(orvane.rs("PUT", bye).body, msg(200, "shutdown invite session success!"));
    EXPECT_EQ(orvane.rs("PUT", bye).body, msg(500, "can not find the invite session!"));
    // Waits for sipp to have seen the BYE and finished its scenario. Only then is the invite log
    // complete enough to read the dialog from it.
    auto ended = call.get();
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err << zeri::test::file_text(invite_log);
    const auto dialog = zeri::test::file_text(invite_log);
    EXPECT_TRUE(std::regex_search(dialog, std::regex("BYE sip:" + std::string(kChannel) + "@3402000000 SIP/2.0")))
        << dialog;
    // The tag is the one sipp put in its answer. Its presence shows that the BYE belongs to the
    // answered dialog; an unanswered invitation is released without one, as the registry test
    // below checks.
    EXPECT_TRUE(std::regex_search(dialog, std::regex("To: <sip:[0-9]+@3402000000>;tag=[0-9]+SIPpTag01")));
    // The recording is probed after the publisher has left, when nothing more is written to it.
    ASSERT_TRUE(nginx.wait_disconnects(1, std::chrono::seconds(15))) << nginx.error_log();
    const auto recording = nginx.recording(std::string(kDevice) + "_" + kChannel);
    auto codecs = zeri::test::run_command(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", recording.string()});
    ASSERT_EQ(codecs.status, 0) << codecs.err;
    EXPECT_NE(codecs.out.find("h264"), std::string::npos) << codecs.out;
    EXPECT_NE(codecs.out.find("aac"), std::string::npos) << codecs.out;

    // Deleted: from the registry only; its channels stay listed as they were.
    const std::string device_path = fmt::format("/v1/gb28181/devices/{}", kDevice);
    // The whole body is kept so that it can be compared byte for byte after the deletion. The
    // check for two rows makes sure that the comparison is not between two empty lists.
    const auto kept = orvane.rs("GET", channels).body;
    EXPECT_EQ(boost::json::parse(kept).at("list").as_array().size(), 2u);
    EXPECT_EQ(orvane.rs("DELETE", device_path).body, msg(200, "delete device success"));
    EXPECT_EQ(orvane.rs("DELETE", device_path).body, msg(404, "can not find the device"));
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/devices").body, R"({"code":200,"list":[]})");
    EXPECT_EQ(orvane.rs("GET", channels).body, kept);
    EXPECT_NE(access_log(orvane).find(std::string("delete device success : ") + kDevice), std::string::npos);
}

using zeri::test::device_record;

// Gives an empty text when no datagram came, so a search in it fails its expectation instead of
// reading through an empty optional.
std::string body_of(const std::optional<zeri::gb28181::common::SipMessage>& m) { return m ? m->body : std::string(); }

// A registry loaded from its file; the devices are sockets of the test, so every datagram a
// route sends is seen whole.
class LoadedRegistry : public ::testing::Test {
protected:
    // The order of these members matters: they are initialised from top to bottom, the sockets
    // need sip_port, and the server's files need the ports of both sockets. Destruction runs the
    // other way, so the server stops while the sockets are still open.
    std::uint16_t sip_port = zeri::test::free_udp_port();
    zeri::test::RawSipPeer device{sip_port};
    zeri::test::RawSipPeer offline{sip_port};
    Orvane orvane{{.files = {{"conf/gb28181.json", gb_conf(sip_port, "31000_31004")},
                             {"device/gbdevice.txt", "[" + device_record(kDevice, device.port(), "online") + "," +
                                                         device_record(kOffline, offline.port(), "offline") + "]"}}}};

    // An ASSERT that fails here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(gateway_started(orvane));
        // The gateway's own catalog round at start-up asks the online device once.
        while (device.next_request(std::chrono::milliseconds(1500))) {
        }
    }

    static std::string ptz(const std::string& device_id, const std::string& channel_id) {
        return fmt::format("/v1/gb28181/devices/{}/channels/{}/ptz", device_id, channel_id);
    }
    // Unlike the ptz and bye paths, this one has no devices segment.
    static std::string invite(const std::string& device_id, const std::string& channel_id) {
        return fmt::format("/v1/gb28181/{}/{}/invite", device_id, channel_id);
    }
    static std::string bye(const std::string& device_id, const std::string& channel_id) {
        return fmt::format("/v1/gb28181/devices/{}/{}/bye", device_id, channel_id);
    }
    // The media port of an INVITE's offer.
    static int offered_port(const std::optional<zeri::gb28181::common::SipMessage>& invite) {
        // The body is copied into a named string because the match points into it. Without an
        // INVITE or a video line the result is -1, which no expected port equals, so a missing
        // datagram shows up as a plain mismatch.
        std::smatch m;
        const std::string body = body_of(invite);
        return std::regex_search(body, m, std::regex("m=video ([0-9]+) ")) ? std::stoi(m[1]) : -1;
    }
};

TEST_F(LoadedRegistry, PtzSendsTheCommandCodeOfEachWord) {
    // The words are accepted in mixed case. The speed of 9 in the body changes nothing: left gives
    // the same code here as in the sipp test, which sends no speed.
    const struct {
        const char* cmd;
        const char* code;
    } words[] = {{"up", "A50F01080081003E"},     {"DOWN", "A50F01040081003A"},   {"Left", "A50F010281000038"},
                 {"right", "A50F010181000037"},  {"zoomIn", "A50F0110000010D5"}, {"ZOOMOUT", "A50F0120000010E5"}};
    for (const auto& w : words) {
        SCOPED_TRACE(w.cmd);
        auto r = orvane.rs("POST", ptz(kDevice, kChannel), fmt::format(R"({{"cmd":"{}","speed":9}})", w.cmd));
        EXPECT_EQ(r.body, msg(200, "send ptz command success!"));
        // One request is read per command, so a stop sent in between would be taken for the next
        // word's command and fail its check.
        auto sent = device.next_request(std::chrono::seconds(3));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->method, "MESSAGE");
        EXPECT_EQ(sent->uri, fmt::format("sip:{}@3402000000", kChannel));
        EXPECT_NE(sent->body.find(fmt::format("<PTZCmd>{}</PTZCmd>", w.code)), std::string::npos) << sent->body;
        EXPECT_NE(sent->body.find(fmt::format("<DeviceID>{}</DeviceID>", kChannel)), std::string::npos);
    }

    // An offline device is sent the command too, at its last address.
    EXPECT_EQ(orvane.rs("POST", ptz(kOffline, kChannel), R"({"cmd":"up"})").body, msg(200, "send ptz command success!"));
    EXPECT_NE(body_of(offline.next_request(std::chrono::seconds(3))).find("A50F01080081003E"), std::string::npos);

    // Refusals, in the order the route checks; none of them sends anything.
    const struct {
        std::string device_id;
        std::string body;
        long status;
        const char* text;
    } refused[] = {
        {"340200000", R"({"cmd":"up"})", 404, "can not find this device id"},
        {"3402000000132000000x", "not json", 404, "can not find this device id"},
        {kDevice, "", 400, "invalid request!"},
        {kDevice, "[]", 400, "invalid request!"},
        {kDevice, "{}", 400, "invalid request!"},
        {kDevice, R"({"cmd":5})", 400, "invalid request!"},
        {kDevice, R"({"cmd":"stop"})", 400, "invalid parameter!"},
        {kDevice, R"({"cmd":"upp"})", 400, "invalid parameter!"},
        {"34020000001320000099", R"({"cmd":"up"})", 404, "the device is not exist"},
    };
    for (const auto& c : refused) {
        auto r = orvane.rs("POST", ptz(c.device_id, kChannel), c.body);
        EXPECT_EQ(r.status, c.status) << c.device_id << " " << c.body;
        EXPECT_EQ(r.body, msg(c.status, c.text)) << c.device_id << " " << c.body;
    }
    // Covers the whole table at once: had one of the refusals sent a command to the online device,
    // it would be waiting here.
    EXPECT_FALSE(device.next_request(std::chrono::milliseconds(400)));
}

TEST_F(LoadedRegistry, InvitationReservesPortsOnlyForRegisteredDevicesAndReleaseSendsBye) {
    // Refused before any port is taken.
    EXPECT_EQ(orvane.rs("PUT", invite(kDevice, "340200000")).body, msg(404, "can not find this channel id"));
    EXPECT_EQ(orvane.rs("PUT", invite("34020000001320000099", kChannel)).body, msg(404, "the device is not exist"));

    // The range holds two ports at the step of 4.
    EXPECT_EQ(orvane.rs("PUT", invite(kDevice, kChannel)).body, msg(200, "send invite request success!"));
    auto first = device.next_request(std::chrono::seconds(3));
    EXPECT_EQ(offered_port(first), 31000);
    // A second invitation of the same channel is not refused as a duplicate: it opens a session of
    // its own on the next port. The third fails for want of a port and for no other reason.
    EXPECT_EQ(orvane.rs("PUT", invite(kDevice, kChannel)).body, msg(200, "send invite request success!"));
    auto second = device.next_request(std::chrono::seconds(3));
    EXPECT_EQ(offered_port(second), 31004);
    EXPECT_EQ(orvane.rs("PUT", invite(kDevice, kChannel)).body, msg(500, "hasn't a free udp port to receive the stream"));
    // From here on both messages are read through the optional, so they must exist. The port
    // checks above cope with a missing one.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->method, "INVITE");

    // Released one at a time, unanswered: a BYE of the INVITE's dialog without a remote tag.
    EXPECT_EQ(orvane.rs("PUT", bye(kDevice, kChannel2)).body, msg(500, "can not find the invite session!"));
    // The test does not fix which session is released first, so the Call-IDs are gathered in a
    // set. It equals the pair of the two INVITEs only if each was ended once: the same id twice
    // would leave one entry.
    std::set<std::string> ended;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(orvane.rs("PUT", bye(kDevice, kChannel)).body, msg(200, "shutdown invite session success!"));
        auto b = device.next_request(std::chrono::seconds(3));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->method, "BYE");
        EXPECT_EQ(*b->header("CSeq"), "2 BYE");
        EXPECT_EQ(*b->header("To"), fmt::format("<sip:{}@3402000000>", kChannel));
        ended.insert(*b->header("Call-ID"));
    }
    EXPECT_EQ(ended, (std::set<std::string>{*first->header("Call-ID"), *second->header("Call-ID")}));
    EXPECT_EQ(orvane.rs("PUT", bye(kDevice, kChannel)).body, msg(500, "can not find the invite session!"));

    // Their reserved ports came back; a device deleted meanwhile keeps its invitation open.
    EXPECT_EQ(orvane.rs("PUT", invite(kDevice, kChannel)).body, msg(200, "send invite request success!"));
    EXPECT_EQ(offered_port(device.next_request(std::chrono::seconds(3))), 31000);
    EXPECT_EQ(orvane.rs("DELETE", fmt::format("/v1/gb28181/devices/{}", kDevice)).body, msg(200, "delete device success"));
    // The device is looked up before the session, so after its deletion the reply is 404 although
    // the invitation was not released. Asking twice gives the same reply, and the silence checked
    // below shows that no BYE went out.
    EXPECT_EQ(orvane.rs("PUT", bye(kDevice, kChannel)).body, msg(404, "the device is not exist"));
    EXPECT_EQ(orvane.rs("PUT", bye(kDevice, kChannel)).body, msg(404, "the device is not exist"));
    EXPECT_FALSE(device.next_request(std::chrono::milliseconds(300)));
}

TEST_F(LoadedRegistry, CatalogQueryAndEditGoToTheRegistry) {
    const auto update = [](const std::string& id) { return fmt::format("/v1/gb28181/devices/{}/channels/update", id); };
    EXPECT_EQ(orvane.rs("PUT", update("340200000")).body, msg(404, "can not find this device id"));
    EXPECT_EQ(orvane.rs("PUT", update("34020000001320000099")).body, msg(404, "the device is not exist"));
    // A device marked offline is still sent the query; what the registry must have is its address.
    EXPECT_EQ(orvane.rs("PUT", update(kOffline)).body, msg(200, "send catalog query command success!"));
    auto query = offline.next_request(std::chrono::seconds(3));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->uri, fmt::format("sip:{}@3402000000", kOffline));
    EXPECT_NE(query->body.find(fmt::format("<CmdType>Catalog</CmdType>")), std::string::npos);
    EXPECT_NE(query->body.find(fmt::format("<DeviceID>{}</DeviceID>", kOffline)), std::string::npos);

    const std::string path = fmt::format("/v1/gb28181/devices/{}", kOffline);
    // The body is parsed before the device is looked up: the unknown device gets 400 for a broken
    // body and 404 for a good one. An empty array counts here as a missing device_name, where the
    // PTZ route calls it an invalid request. An empty name is a valid edit; it comes last, and the
    // checks below read it back.
    const struct {
        std::string path;
        std::string body;
        long status;
        const char* text;
    } edits[] = {
        {path, "", 400, "invalid request!"},
        {path, "{", 400, "invalid request!"},
        {path, "[]", 400, "invalid request, the device_name is missing!"},
        {path, R"({"device_name":5})", 400, "invalid request, the device_name is missing!"},
        {"/v1/gb28181/devices/34020000001320000099", "{", 400, "invalid request!"},
        {"/v1/gb28181/devices/34020000001320000099", R"({"device_name":"x"})", 404, "can not find the device"},
        {path, R"({"device_name":""})", 200, "edit device success"},
    };
    for (const auto& e : edits) {
        auto r = orvane.rs("PUT", e.path, e.body);
        EXPECT_EQ(r.status, e.status) << e.path << " " << e.body;
        EXPECT_EQ(r.body, msg(e.status, e.text)) << e.path << " " << e.body;
    }
    auto offline_row = json_of(orvane.rs("GET", fmt::format("/v1/gb28181/devices?device_id={}", kOffline))).at("list");
    ASSERT_EQ(offline_row.as_array().size(), 1u);
    EXPECT_EQ(offline_row.at(0).at("device_name"), "");
    // The memory list keeps the type the record holds; the file list names it from the id.
    EXPECT_EQ(offline_row.at(0).at("device_type"), "x");
    // Waits for the save that carries the empty name. The size is tested before the first row is
    // read, since at(0) throws on an empty list. DVR follows from the digits 111 in the id.
    EXPECT_TRUE(zeri::test::eventually([&] {
        auto file = json_of(orvane.rs("GET", fmt::format("/v1/gb28181/local/devices?device_id={}", kOffline))).at("list");
        return file.as_array().size() == 1 && file.at(0).at("device_type") == "DVR" && file.at(0).at("device_name") == "";
    }, std::chrono::seconds(8)));
    // A filter given twice is refused instead of one of the two being picked.
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/local/devices?device_id=1&device_id=2").status, 400);
}

// External addresses stand in for the bound ones in what is sent: an external SIP port of 0 does not.
TEST(RsDeviceRoutes, RequestsCarryTheExternalAddressesWhenSet) {
    const auto sip_port = zeri::test::free_udp_port();
    zeri::test::RawSipPeer device{sip_port};
    auto conf = gb_conf(sip_port, "32000_32100");
    // Adds the external fields in front of host in both sections by replacing the exact text of
    // the shared conf. A change of its spacing or key order would make find miss and replace
    // throw.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{R"("sip": {"host")", R"("sip": {"external_host": "10.1.2.3", "external_port": 0, "host")"},
          {R"("media": {"host")", R"("media": {"external_host": "10.9.8.7", "host")"}})
        conf.replace(conf.find(from), from.size(), to);
    // The record is offline so that the start-up catalog round passes it by. The first datagram
    // the socket reads is then the one asked for below, with no need to drain it as the fixture
    // does.
    Orvane orvane{{.files = {{"conf/gb28181.json", conf},
                             {"device/gbdevice.txt", "[" + device_record(kDevice, device.port(), "offline") + "]"}}}};
    ASSERT_TRUE(gateway_started(orvane));

    EXPECT_EQ(orvane.rs("PUT", fmt::format("/v1/gb28181/devices/{}/channels/update", kDevice)).body,
              msg(200, "send catalog query command success!"));
    auto query = device.next_request(std::chrono::seconds(3));
    ASSERT_TRUE(query);
    // rfind with position 0 tests only the beginning, so this is a check for a prefix: the
    // external host, then the bound SIP port, because an external port of 0 is not used. The
    // branch that follows it is left open.
    EXPECT_EQ(query->header("Via")->rfind(fmt::format("SIP/2.0/UDP 10.1.2.3:{};", sip_port), 0), 0u) << *query->header("Via");

    EXPECT_EQ(orvane.rs("PUT", fmt::format("/v1/gb28181/{}/{}/invite", kDevice, kChannel)).body,
              msg(200, "send invite request success!"));
    auto invite = device.next_request(std::chrono::seconds(3));
    ASSERT_TRUE(invite);
    // The three lines are matched as one text, which also fixes their order and line ends. The
    // media address is the external one, while the port is the first of the local range.
    EXPECT_NE(invite->body.find("c=IN IP4 10.9.8.7\r\nt=0 0\r\nm=video 32000 RTP/AVP 96 97 98\r\n"), std::string::npos)
        << invite->body;
}

// Without conf/gb28181.json there is no gateway: the routes that need one answer their failure,
// the lists are empty, and a device file laid down by hand is read as it is.
TEST(RsDeviceRoutes, WithoutTheGatewayEachRouteAnswersItsOwnFailure) {
    Orvane orvane;
    // The id checks come before the gateway is needed: a malformed id gets its 404, a well-formed
    // one the 500 of its route. Edit and delete work on the registry, which is empty, so they
    // answer 404. The list in memory is then an empty success, while the list from the file is a
    // 404 because there is no file.
    const struct {
        const char* method;
        std::string path;
        std::optional<std::string> body;
        long status;
        std::string reply;
    } cases[] = {
        {"GET", "/v1/gb28181/devices", std::nullopt, 200, R"({"code":200,"list":[]})"},
        {"GET", "/v1/gb28181/local/devices", std::nullopt, 404, msg(404, "the device is not exist")},
        {"GET", fmt::format("/v1/gb28181/devices/{}/channels", kDevice), std::nullopt, 200, R"({"code":200,"list":[]})"},
        {"PUT", "/v1/gb28181/devices/340200000/channels/update", std::nullopt, 404, msg(404, "can not find this device id")},
        {"PUT", fmt::format("/v1/gb28181/devices/{}/channels/update", kDevice), std::nullopt, 500, msg(500, "update channel fail")},
        {"PUT", fmt::format("/v1/gb28181/{}/340200000/invite", kDevice), std::nullopt, 404, msg(404, "can not find this channel id")},
        {"PUT", fmt::format("/v1/gb28181/{}/{}/invite", kDevice, kChannel), std::nullopt, 500, msg(500, "start channel fail")},
        {"POST", fmt::format("/v1/gb28181/devices/{}/channels/{}/ptz", kDevice, kChannel), R"({"cmd":"up"})", 500,
         msg(500, "send ptz command fail")},
        {"PUT", fmt::format("/v1/gb28181/devices/{}/{}/bye", kDevice, kChannel), std::nullopt, 500,
         msg(500, "close invite session fail,internal error!")},
        {"PUT", fmt::format("/v1/gb28181/devices/{}", kDevice), R"({"device_name":"a"})", 404, msg(404, "can not find the device")},
        {"DELETE", fmt::format("/v1/gb28181/devices/{}", kDevice), std::nullopt, 404, msg(404, "can not find the device")},
    };
    for (const auto& c : cases) {
        auto r = orvane.rs(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }

    // The saved form of an empty registry, then a file with records of every kind.
    orvane.tmp().write("device/gbdevice.txt", "");
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/local/devices").body, R"({"code":200,"list":[]})");
    // Five entries, of which two are listed: the short id, the id given as a number and the bare
    // string are left out without failing the rest. A type already in the record is replaced where
    // it stands, old by IPC; a missing one is added at the end, as -- for the id with 119. The
    // other keys keep their order.
    orvane.tmp().write("device/gbdevice.txt",
                       R"([{"device_id":"1234"},{"device_id":34020000001320000001},"x",)"
                       R"({"device_id":"34020000001320000001","device_type":"old","external_ip":"192.168.1.64"},)"
                       R"({"external_ip":"192.168.10.2","device_id":"34020000001190000001"}])");
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/local/devices").body,
              R"({"code":200,"list":[{"device_id":"34020000001320000001","device_type":"IPC","external_ip":"192.168.1.64"},)"
              R"({"external_ip":"192.168.10.2","device_id":"34020000001190000001","device_type":"--"}]})");
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/local/devices?device_ip=192.168.1.").body,
              R"({"code":200,"list":[{"device_id":"34020000001320000001","device_type":"IPC","external_ip":"192.168.1.64"}]})");
    EXPECT_NE(access_log(orvane).find("the device_id is invalid : 1234"), std::string::npos);
    // Two bytes that cannot be parsed as JSON. A file that is unreadable as a whole gives a 500,
    // in contrast to single bad records, which are skipped.
    orvane.tmp().write("device/gbdevice.txt", std::string("\xff\xfe", 2));
    EXPECT_EQ(orvane.rs("GET", "/v1/gb28181/local/devices").body, msg(500, "internal error!"));
}

}  // namespace rs_device_test
