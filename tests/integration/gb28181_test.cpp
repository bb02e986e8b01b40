// The gateway towards devices, driven by sipp acting as a GB28181 device and its channel, and by
// plain datagrams where a device misbehaves on purpose.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "gb28181/common/digest.h"
#include "gb28181/common/sip.h"
#include "support/mp4_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/ps_feed.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/sip_peer.h"

// Named, not anonymous: the test files are compiled in batches.
namespace gb28181_test {

using zeri::test::Orvane;
namespace fs = std::filesystem;

constexpr const char* kServer = zeri::test::kGbServer;
constexpr const char* kDevice = zeri::test::kGbDevice;
constexpr const char* kChannel = zeri::test::kGbChannel;
constexpr const char* kPassword = zeri::test::kGbPassword;

// Each test that invites takes media ports of its own: the shards run side by side.
std::string gb_conf(std::uint16_t sip_port, std::string_view ports = "30000_30099") {
    return zeri::test::gateway_conf(sip_port, ports);
}

struct Gateway {
    std::uint16_t sip_port = zeri::test::free_udp_port();
    Orvane orvane;

    // On demand: no channel is invited by the timer. `periods`: ZERI_PERIODS of the run.
    explicit Gateway(bool ondemand = false, std::string periods = "")
        : orvane({.files = {{"conf/gb28181.json", zeri::test::gateway_conf(sip_port, "30000_30099", ondemand)}},
                  .env = {{"ZERI_PERIODS", std::move(periods)}}}) {
        EXPECT_TRUE(zeri::test::eventually([&] {
            return signal_log().find("start GB28181 sip signal service success") != std::string::npos ||
                   access_log().find("start GB28181 sip signal service success") != std::string::npos;
        }));
    }
    std::string signal_log() const { return read_or_empty("logs/gb28181-down-signal.log"); }
    std::string access_log() const { return read_or_empty("logs/zeri-access.log"); }
    std::string read_or_empty(const char* rel) const { return orvane.exists(rel) ? orvane.read(rel) : std::string(); }
};

// Runs one sipp scenario from 127.0.0.1:local_port; the messages it saw go to `messages`.
zeri::test::CommandResult sipp(const char* name, std::uint16_t local_port, const fs::path& messages,
                               std::optional<std::uint16_t> gateway, const char* password = kPassword) {
    return zeri::test::run_sipp(name, local_port, messages, gateway,
                                {{"device", kDevice}, {"server", kServer}, {"channel", kChannel},
                                 {"channel2", "34020000001310000002"}},
                                std::pair<std::string, std::string>{kDevice, password});
}

using zeri::test::file_text;

// The media ports ("m=video <port>") the gateway's invitations offer in a sipp message log, one
// per invitation (Call-ID and CSeq) however often sipp traced a copy of its INVITE. An INVITE that
// came after the gateway had ended the one sipp played (by its ACK to a refusal, its BYE or its
// answer to the device's BYE) is the next pass's, which sipp still traces on its way out when the
// machine is slow.
std::vector<int> offered_ports(const fs::path& messages) {
    const auto text = file_text(messages);
    // sipp opens each message it traces with a line of dashes, then says whether it came or went
    const std::regex dashes("-{20,}[^\n]*\n");
    const std::vector<std::string> traced(std::sregex_token_iterator(text.begin(), text.end(), dashes, -1), {});
    const auto field = [](const std::string& message, const char* re) {
        std::smatch m;
        return std::regex_search(message, m, std::regex(re)) ? m[1].str() : std::string();
    };
    const auto call_id = [&](const std::string& m) { return field(m, "\nCall-ID: ([^\r\n]+)"); };
    const auto cseq = [&](const std::string& m) { return field(m, "\nCSeq: ([0-9]+ [A-Z]+)"); };
    const auto offer = [&](const std::string& m) { return field(m, "m=video ([0-9]+) RTP/AVP 96 97 98"); };

    const auto played = std::ranges::find_if(traced, [&](const auto& m) { return !offer(m).empty(); });
    const auto call = played == traced.end() ? std::string() : call_id(*played);
    const auto came = [](const std::string& m) { return m.find("received") < m.find('\n'); };
    auto until = traced.end();
    for (auto it = played; it != traced.end(); ++it)
        if (came(*it) && call_id(*it) == call && !cseq(*it).ends_with(" INVITE")) until = it;
    std::set<std::pair<std::string, std::string>> invitations;
    std::vector<int> ports;
    for (auto it = played; it != until; ++it)
        if (const auto port = offer(*it); !port.empty() && invitations.emplace(call_id(*it), cseq(*it)).second)
            ports.push_back(std::stoi(port));
    return ports;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Gb28181Gateway, DeviceRegistersReportsItsChannelsAndIsInvited) {
    // An INVITE waits 3 s for its final answer (32 s in service); the channels are invited every second.
    constexpr auto kAnswerLimit = std::chrono::seconds(3);
    Gateway gw(false, "invite_answer=3000,invite_pass=1000");
    zeri::test::TempDir tmp;
    const auto device_port = zeri::test::free_udp_port();
    const auto run = [&](const char* name, bool to_gateway) {
        const auto messages = tmp.path() / (std::string(name) + ".log");
        auto r = sipp(name, device_port, messages, to_gateway ? std::optional(gw.sip_port) : std::nullopt);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err << file_text(messages) << "\ngateway:\n" << gw.signal_log();
        return messages;
    };

    run("device_register.xml", true);
    EXPECT_TRUE(zeri::test::eventually([&] {
        return gw.orvane.exists("device/gbdevice.txt") && gw.orvane.read("device/gbdevice.txt").find(kDevice) != std::string::npos;
    }, std::chrono::seconds(8)));
    EXPECT_EQ(fs::status(gw.orvane.dir() / "device").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(gw.orvane.dir() / "device/gbdevice.txt").permissions(), fs::perms(0644));

    // Only the channel that is on, once both parts of the catalog are in; the SDP offer names
    // the SSRC made from the channel id.
    const auto first = run("uas_device_bye.xml", false);
    EXPECT_EQ(offered_ports(first), std::vector<int>{30000});
    EXPECT_TRUE(std::regex_search(file_text(first), std::regex("y=020000[0-9]{4}\r")));
    EXPECT_NE(file_text(first).find("INVITE sip:34020000001310000001@3402000000 SIP/2.0"), std::string::npos);

    // Ended by the device, the channel is invited again on the same port; this time the gateway
    // ends it when no media comes.
    EXPECT_EQ(offered_ports(run("uas_gateway_bye.xml", false)), std::vector<int>{30000});
    EXPECT_EQ(offered_ports(run("uas_refuse.xml", false)), std::vector<int>{30000});

    // Unanswered: nothing is invited while the INVITE waits for its final answer, and after
    // the answer limit its port is free again.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(offered_ports(run("uas_silent.xml", false)), std::vector<int>{30000});
    EXPECT_EQ(offered_ports(run("uas_refuse.xml", false)), std::vector<int>{30000});
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kAnswerLimit);

    // Two sessions started: the retransmitted 200 was acknowledged and started nothing.
    const auto log = gw.signal_log();
    EXPECT_EQ(count(log, "start the media session 34020000001320000001_34020000001310000001"), 2u) << log;
    EXPECT_NE(log.find("the device ended the invitation"), std::string::npos);
    EXPECT_NE(log.find("got no final answer in time"), std::string::npos);
}

using RawDevice = zeri::test::RawSipPeer;

std::string register_text(std::uint16_t port, int cseq, const std::string& device, const std::string& auth = {},
                          int expires = 3600) {
    return fmt::format("REGISTER sip:{}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{};rport;branch=z9hG4bK{}\r\n"
                       "From: <sip:{}@3402000000>;tag=77\r\nTo: <sip:{}@3402000000>\r\nCall-ID: raw-{}\r\n"
                       "CSeq: {} REGISTER\r\nContact: <sip:{}@127.0.0.1:{}>\r\n{}Expires: {}\r\nContent-Length: 0\r\n\r\n",
                       kServer, port, cseq, device, device, port, cseq, device, port, auth, expires);
}

// Registers `device` from the raw peer, answering the challenge as a device does (CSeq 1 and 2);
// the Authorization line of the accepted REGISTER, none when it was not accepted. With `expires`
// 0 it is the device's goodbye.
std::optional<std::string> register_raw(RawDevice& dev, const std::string& device, int expires = 3600) {
    auto challenge = dev.ask(register_text(dev.port(), 1, device, {}, expires));
    if (!challenge || challenge->status != 401) return std::nullopt;
    const std::string www = *challenge->header("WWW-Authenticate");
    std::smatch m;
    if (!std::regex_search(www, m, std::regex("nonce=\"([0-9a-f]+)\""))) return std::nullopt;
    zeri::gb28181::common::DigestCredentials c{device, "3402000000", m[1].str(), "sip:34020000002000000001@3402000000", "",
                                               "MD5", "auth", "abcdef", "00000001"};
    c.response = zeri::gb28181::common::digest_response(c, kPassword, "REGISTER");
    const auto auth = fmt::format(R"(Authorization: Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}", algorithm=MD5, qop=auth, cnonce="{}", nc={})"
                                  "\r\n",
                                  c.username, c.realm, c.nonce, c.uri, c.response, c.cnonce, c.nc);
    auto accepted = dev.ask(register_text(dev.port(), 2, device, auth, expires));
    if (!accepted || accepted->status != 200) return std::nullopt;
    return auth;
}

TEST(Gb28181Gateway, RefusesWrongPasswordsReplaysAndStrangers) {
    Gateway gw;
    zeri::test::TempDir tmp;
    auto wrong = sipp("device_wrong_password.xml", zeri::test::free_udp_port(), tmp.path() / "wrong.log", gw.sip_port,
                      "not-the-password");
    EXPECT_EQ(wrong.status, 0) << wrong.out << wrong.err << file_text(tmp.path() / "wrong.log");

    RawDevice dev(gw.sip_port);
    const std::string device = "34020000001320000005";
    const auto auth = register_raw(dev, device);
    ASSERT_TRUE(auth);
    auto replayed = dev.ask(register_text(dev.port(), 3, device, *auth));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->status, 401);

    // A keep-alive of a device that never registered is answered and changes nothing.
    const std::string stranger = "34020000001320000009";
    const std::string body = "<?xml version=\"1.0\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>1</SN>\n<DeviceID>" +
                             stranger + "</DeviceID>\n</Notify>";
    auto alive = dev.ask(fmt::format("MESSAGE sip:{}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK9\r\n"
                                     "From: <sip:{}@3402000000>;tag=1\r\nTo: <sip:{}@3402000000>\r\nCall-ID: ka\r\n"
                                     "CSeq: 9 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: {}\r\n\r\n{}",
                                     kServer, dev.port(), stranger, kServer, body.size(), body));
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);

    // Requests outside what the gateway serves: OPTIONS is answered, others are not allowed.
    for (const auto& [method, status] : {std::pair{"OPTIONS", 200}, std::pair{"SUBSCRIBE", 405}}) {
        auto out = dev.ask(fmt::format("{0} sip:{1}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{2};branch=z9hG4bK8\r\n"
                                       "From: <sip:{3}@3402000000>;tag=1\r\nTo: <sip:{1}@3402000000>\r\nCall-ID: o\r\n"
                                       "CSeq: 8 {0}\r\nContent-Length: 0\r\n\r\n",
                                       method, kServer, dev.port(), device));
        ASSERT_TRUE(out) << method;
        EXPECT_EQ(out->status, status) << method;
    }

    EXPECT_TRUE(zeri::test::eventually([&] {
        return gw.orvane.exists("device/gbdevice.txt") && gw.orvane.read("device/gbdevice.txt").find(device) != std::string::npos;
    }, std::chrono::seconds(8)));
    const auto file = gw.orvane.read("device/gbdevice.txt");
    EXPECT_EQ(file.find(kDevice), std::string::npos);  // the wrong password never registered
    EXPECT_EQ(file.find(stranger), std::string::npos);
}

// A MESSAGE from `device` on the raw peer, with `body` as its bytes.
std::string message_text(std::uint16_t port, const std::string& device, const std::string& call_id, int cseq,
                         std::string_view body) {
    return fmt::format("MESSAGE sip:{}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{};rport;branch=z9hG4bK{}\r\n"
                       "From: <sip:{}@3402000000>;tag=5\r\nTo: <sip:{}@3402000000>\r\nCall-ID: {}\r\n"
                       "CSeq: {} MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\nContent-Length: {}\r\n\r\n{}",
                       kServer, port, cseq, device, kServer, call_id, cseq, body.size(), body);
}

// A catalog part under the GB2312 declaration: SN 31 and SumNum `sum`; `items` are (id, name bytes).
std::string catalog_part(const std::string& device, const std::vector<std::pair<std::string, std::string>>& items,
                         std::size_t sum = 4) {
    std::string list;
    for (const auto& [id, name] : items)
        list += fmt::format("<Item>\n<DeviceID>{}</DeviceID>\n<Name>{}</Name>\n<CivilCode>340200</CivilCode>\n"
                            "<ParentID>{}</ParentID>\n<Status>ON</Status>\n</Item>\n",
                            id, name, device);
    return fmt::format("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<CmdType>Catalog</CmdType>\n<SN>31</SN>\n"
                       "<DeviceID>{}</DeviceID>\n<SumNum>{}</SumNum>\n<DeviceList Num=\"{}\">\n{}</DeviceList>\n</Response>",
                       device, sum, items.size(), list);
}

TEST(Gb28181Gateway, ReadsCatalogPartsInEitherEncodingOnceEach) {
    Gateway gw(true);
    RawDevice dev(gw.sip_port);
    const std::string device = "34020000001320000006";
    ASSERT_TRUE(register_raw(dev, device));

    // Two parts of one catalog: UTF-8 under the GB2312 declaration (as most devices write it),
    // then GB18030 bytes under it; the first part comes again, as a retransmission does.
    const std::string first = catalog_part(device, {{"34020000001310000061", "前门"}, {"34020000001310000062", "后院"}});
    const std::string second = catalog_part(device, {{"34020000001310000063", "\xC9\xE3\xCF\xF1\xBB\xFA"},  // 摄像机
                                                     {"34020000001310000064", "\xB4\xF3\xC3\xC5"}});           // 大门
    for (const auto& [call_id, cseq, body] : {std::tuple{"cat-1", 10, first}, std::tuple{"cat-1", 10, first},
                                              std::tuple{"cat-2", 11, second}}) {
        auto answer = dev.ask(message_text(dev.port(), device, call_id, cseq, body));
        ASSERT_TRUE(answer) << call_id << "\n" << gw.signal_log();
        EXPECT_EQ(answer->status, 200);
    }
    // The merge follows the answers.
    std::map<std::string, std::string> names;
    std::string body;
    zeri::test::eventually([&] {
        body = gw.orvane.rs("GET", fmt::format("/v1/gb28181/devices/{}/channels", device)).body;
        names.clear();
        // Bound first: a range-for over a member of a temporary is a use after free before C++23.
        const auto doc = boost::json::parse(body);
        for (const auto& c : doc.at("list").as_array())
            names[std::string(c.at("device_id").as_string())] = std::string(c.at("name").as_string());
        return names.size() >= 4;
    });
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"34020000001310000061", "前门"},
                                                         {"34020000001310000062", "后院"},
                                                         {"34020000001310000063", "摄像机"},
                                                         {"34020000001310000064", "大门"}}))
        << body;

    // Bytes that are not UTF-8 and no body in a declared Chinese encoding: dropped with a warning.
    const std::string options = fmt::format(
        "OPTIONS sip:{}@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK7\r\n"
        "From: <sip:{}@3402000000>;tag=1\r\nTo: <sip:{}@3402000000>\r\nCall-ID: o\r\nCSeq: 20 OPTIONS\r\n"
        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n\xFF\xFE",
        kServer, dev.port(), device, kServer);
    EXPECT_FALSE(dev.ask(options));
    dev.send(message_text(dev.port(), device, "latin", 21,
                          "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Notify><CmdType>Alarm</CmdType>\xE9</Notify>"));
    const std::string warning = "WARN - zeri::gb28181::down::udp_server - convert bytes to string fail";
    EXPECT_TRUE(zeri::test::eventually([&] { return count(gw.signal_log(), warning) == 2; })) << gw.signal_log();
}

TEST(Gb28181Gateway, ADeviceThatGoesKeepsItsChannelsListed) {
    Gateway gw(true);
    RawDevice dev(gw.sip_port);
    struct Case {
        const char* name;
        std::string device;
        std::function<void(const std::string&)> remove;
    };
    const Case cases[] = {
        {"its goodbye", "34020000001320000007", [&](const std::string& id) { EXPECT_TRUE(register_raw(dev, id, 0)); }},
        {"deleted through the REST server", "34020000001320000008",
         [&](const std::string& id) { EXPECT_EQ(gw.orvane.rs("DELETE", "/v1/gb28181/devices/" + id).status, 200); }},
    };
    int cseq = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(register_raw(dev, c.device));
        const auto catalog = catalog_part(c.device, {{c.device.substr(0, 10) + "1310000081", "a"},
                                                     {c.device.substr(0, 10) + "1310000082", "b"}}, 2);
        auto answer = dev.ask(message_text(dev.port(), c.device, fmt::format("keep-{}", cseq), cseq, catalog));
        ++cseq;
        ASSERT_TRUE(answer) << gw.signal_log();
        const auto channels = fmt::format("/v1/gb28181/devices/{}/channels", c.device);
        std::string listed;
        ASSERT_TRUE(zeri::test::eventually([&] {
            listed = gw.orvane.rs("GET", channels).body;
            return boost::json::parse(listed).at("list").as_array().size() == 2;
        })) << listed;
        c.remove(c.device);
        EXPECT_EQ(gw.orvane.rs("GET", "/v1/gb28181/devices").body.find(c.device), std::string::npos);
        EXPECT_EQ(gw.orvane.rs("GET", channels).body, listed);
    }
    EXPECT_NE(gw.signal_log().find("the device was removed successfully 34020000001320000007"), std::string::npos);
}

// A device record of the registry file, online at 127.0.0.1:5060; `id` as JSON string content.
std::string device_record(std::string_view id) {
    return fmt::format(R"({{"device_id":"{}","device_name":"","device_type":"IPC","local_ip":"127.0.0.1","local_port":5060,)"
                       R"("external_ip":"127.0.0.1","external_port":5060,"signal_transport":"udp","media_transport":"udp",)"
                       R"("channel_count":0,"state":"online","vendor":"","latest_heartbeat":0,"latest_regist":{},)"
                       R"("update_time":{},"first_regist_time":0,"expires":3600}})",
                       id, std::time(nullptr), std::time(nullptr));
}

TEST(Gb28181Gateway, DeviceDirectoryAndFileAreCheckedAtStart) {
    // `device` is a file, so the registry has nowhere to go: said once, and the saver stops.
    // The savers and the invitation passes every 300 ms.
    const std::vector<std::pair<std::string, std::string>> periods = {{"ZERI_PERIODS", "invite_pass=300,device_save=300"}};
    const auto blocked_port = zeri::test::free_udp_port();
    Orvane blocked{{.files = {{"conf/gb28181.json", gb_conf(blocked_port)}, {"device", "not a directory"}}, .env = periods}};
    // A registry file whose id would forge a line of the signalling log.
    const auto forged_port = zeri::test::free_udp_port();
    Orvane forged{{.files = {{"conf/gb28181.json", gb_conf(forged_port, "30400_30499")},
                             {"device/gbdevice.txt",
                              "[" + device_record(kDevice) + "," +
                                  device_record(R"(34020000001320000002\n2026-01-01T00:00:00.000000000+00:00 - INFO - zeri - FORGED-LINE)") +
                                  "]"}},
                  .env = periods}};
    const auto log_of = [](const Orvane& o, const char* rel) { return o.exists(rel) ? o.read(rel) : std::string(); };
    // Started with the savers, the invitation passes show how far the timers got: two passes each.
    for (const Orvane* o : {&blocked, &forged}) {
        EXPECT_TRUE(zeri::test::eventually([&] {
            return count(log_of(*o, "logs/gb28181-down-signal.log"), "invite channel every 5 seconds") >= 2;
        })) << log_of(*o, "logs/gb28181-down-signal.log");
    }

    const auto blocked_log = log_of(blocked, "logs/gb28181-down-signal.log");
    EXPECT_EQ(count(blocked_log, "create directory device fail : File exists"), 1u) << blocked_log;
    EXPECT_EQ(blocked_log.find("save gb28181 device to file fail"), std::string::npos) << blocked_log;

    // Nothing of that file is loaded, so no timer names its devices.
    const auto forged_log = log_of(forged, "logs/gb28181-down-signal.log");
    EXPECT_EQ(forged_log.find("FORGED-LINE"), std::string::npos) << forged_log;
    EXPECT_EQ(forged_log.find(std::string("find device id =") + kDevice), std::string::npos) << forged_log;
    EXPECT_NE(log_of(forged, "logs/zeri-access.log").find("meet exception when try to parse the gb28181 device info file"),
              std::string::npos);
}

TEST(Gb28181Gateway, RepublishesAnInvitedStreamToTheEngine) {
    if (!zeri::test::NginxRtmp::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    zeri::test::NginxRtmp nginx;
    zeri::test::TempDir tmp;
    const auto& stream = zeri::test::ps::fixture_stream();
    ASSERT_FALSE(stream.video.empty());

    const auto sip_port = zeri::test::free_udp_port();
    auto conf = gb_conf(sip_port, "30100_30199");
    conf.replace(conf.find("\"app_name\": \"gb\""), 16, "\"audio\": true, \"app_name\": \"" + nginx.app() + "\"");
    conf.replace(conf.rfind("}}"), 2, fmt::format(R"(, "rtmp": {{"host": "127.0.0.1", "port": {}, "connect_timeout": 2000, "reconnect_interval": 500}}}}}})", nginx.port()));
    Orvane orvane{{.files = {{"conf/gb28181.json", conf}}}};
    ASSERT_TRUE(zeri::test::eventually([&] {
        return orvane.exists("logs/gb28181-down-signal.log") || orvane.exists("logs/zeri-access.log");
    }));

    const auto device_port = zeri::test::free_udp_port();
    auto r = sipp("device_register.xml", device_port, tmp.path() / "register.log", sip_port);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    RawDevice dev(sip_port, device_port);
    auto invite = dev.next_request(std::chrono::seconds(10));
    while (invite && invite->method == "MESSAGE") invite = dev.next_request(std::chrono::seconds(10));  // the catalog query
    ASSERT_TRUE(invite);
    ASSERT_EQ(invite->method, "INVITE");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(invite->body, m, std::regex("m=video ([0-9]+)")));
    const auto media_port = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(std::regex_search(invite->body, m, std::regex("y=([0-9]{10})")));
    const auto ssrc = static_cast<std::uint32_t>(std::stoul(m[1]));
    dev.send(zeri::test::ok_to_invite(*invite, kChannel, device_port));
    auto ack = dev.next_request(std::chrono::seconds(5));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->method, "ACK");

    // The channel's stream (H.264 and AAC, one pack per picture), in real time, once the publisher
    // is on nginx: media that waits longer than its queue holds is dropped until the next key frame.
    ASSERT_TRUE(nginx.wait_publishes(1)) << nginx.error_log();
    zeri::test::ps::UdpSender media;
    zeri::test::ps::send_packs(media, media_port, zeri::test::ps::make_packs(stream), ssrc, true);

    // No more media: the gateway ends the session with BYE, and the publisher leaves nginx.
    auto bye = dev.next_request(std::chrono::seconds(10));
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->method, "BYE");
    ASSERT_TRUE(nginx.wait_disconnects(1, std::chrono::seconds(15))) << nginx.error_log();
    const auto recording = nginx.recording(std::string(kDevice) + "_" + kChannel);
    auto codecs = zeri::test::run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                           recording.string()});
    ASSERT_EQ(codecs.status, 0) << codecs.err << orvane.read("logs/zeri-access.log");
    EXPECT_NE(codecs.out.find("h264"), std::string::npos) << codecs.out;
    EXPECT_NE(codecs.out.find("aac"), std::string::npos) << codecs.out;
    const auto pts = zeri::test::video_packet_pts(recording);
    // A publisher that connects late starts at the next key frame, 1 s into the 2 s fixture.
    EXPECT_GE(pts.size(), 20u);
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end()));
}

}  // namespace gb28181_test
