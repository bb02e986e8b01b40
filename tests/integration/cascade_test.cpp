// The cascade towards a superior platform, with sipp as that platform on loopback, and plain
// datagrams for what a real platform would not send (a stranger's answers).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/mp4_fixtures.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace cascade_test {

using zeri::test::Orvane;
namespace fs = std::filesystem;

constexpr const char* kSuper = "34020000002000000002";
constexpr const char* kPassword = "upper-secret";

std::string conf(std::uint16_t sip, std::uint16_t cascade, std::uint16_t super, std::uint32_t keep_alive) {
    return fmt::format(R"({{"local": {{
        "enable": true, "is_debug": false, "ondemand": false, "app_name": "gb",
        "server_id": "34020000002000000001", "domain_id": "3402000000", "unified_password": "12345678",
        "update_channel_interval": 3600,
        "sip": {{"host": "127.0.0.1", "port": {}}},
        "media": {{"host": "127.0.0.1", "port_range": "30200_30299", "stream_timeout": 3000, "packet_dump": false}}
    }}, "cascade": {{
        "enable": true, "is_debug": true,
        "superior": {{"sip": {{"host": "127.0.0.1", "port": {}}}, "server_id": "{}", "domain_id": "3402000000",
                      "unified_password": "{}"}},
        "local": {{"sip": {{"host": "127.0.0.1", "port": {}}}}},
        "device_expir_time": 3600, "keep_alive_interval": {}, "regist_retry_interval": 1
    }}}})", sip, super, kSuper, kPassword, cascade, keep_alive);
}

struct Cascade {
    std::uint16_t sip_port = zeri::test::free_udp_port();
    std::uint16_t cascade_port = zeri::test::free_udp_port();
    std::uint16_t super_port = zeri::test::free_udp_port();
    Orvane orvane;

    // `periods`: ZERI_PERIODS of the run.
    explicit Cascade(std::uint32_t keep_alive, std::string periods = "")
        : orvane({.files = {{"conf/gb28181.json", conf(sip_port, cascade_port, super_port, keep_alive)}},
                  .env = {{"ZERI_PERIODS", std::move(periods)}}}) {
        EXPECT_TRUE(zeri::test::eventually([&] { return log().find("start GB28181 cascade sip signal service success") != std::string::npos ||
                                                         access_log().find("start GB28181 cascade sip signal service success") != std::string::npos; }));
    }
    std::string read_or_empty(const char* rel) const { return orvane.exists(rel) ? orvane.read(rel) : std::string(); }
    std::string log() const { return read_or_empty("logs/gb28181-up-signal.log"); }
    std::string access_log() const { return read_or_empty("logs/zeri-access.log"); }
};

fs::path scenario(const char* name) { return zeri::test::source_dir() / "tests/integration/sipp" / name; }

// sipp as the superior on its configured port; `to` makes it the calling side.
std::vector<std::string> superior_argv(const char* name, std::uint16_t port, const fs::path& messages,
                                       std::optional<std::uint16_t> to, const char* timeout) {
    std::vector<std::string> argv = {"sipp"};
    if (to) argv.push_back(fmt::format("127.0.0.1:{}", *to));
    for (const auto& a : std::initializer_list<std::string>{
             "-sf", scenario(name).string(), "-i", "127.0.0.1", "-p", std::to_string(port), "-timeout", timeout,
             "-nostdin", "-trace_msg", "-message_file", messages.string(), "-key", "super", kSuper, "-key", "authpass",
             kPassword, "-key", "channel", "34020000001310000007", "-key", "server", "34020000002000000001"})
        argv.push_back(a);
    if (to) {
        argv.push_back("-m");
        argv.push_back("1");
        argv.push_back("-timeout_error");
    }
    return argv;
}

zeri::test::CommandResult superior(const char* name, std::uint16_t port, const fs::path& messages,
                                   std::optional<std::uint16_t> to, const char* timeout) {
    return zeri::test::run_command(superior_argv(name, port, messages, to, timeout));
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GbCascade, RegistersWithTheChallengeRenewsAndKeepsAlive) {
    Cascade gw(1);
    zeri::test::TempDir tmp;
    const auto messages = tmp.path() / "superior.log";
    // Runs for 7 s: the grant of 4 s is renewed at half of it.
    (void)superior("superior.xml", gw.super_port, messages, std::nullopt, "7s");
    const auto seen = file_text(messages);
    const auto log = gw.log();
    EXPECT_GE(count(log, "Regist to super platform success"), 2u) << log;
    EXPECT_GE(count(log, "keep alive from super platform success"), 2u) << log;
    EXPECT_NE(seen.find("Authorization: Digest username=\"34020000002000000002\""), std::string::npos) << seen;
    EXPECT_EQ(count(seen, "403 Forbidden"), 0u) << seen;
    EXPECT_NE(seen.find("<CmdType>Keepalive</CmdType>"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST(GbCascade, RegistersWithASuperiorWhoseChallengeHasNoContact) {
    Cascade gw(3600);
    zeri::test::TempDir tmp;
    const auto messages = tmp.path() / "superior.log";
    auto r = superior("superior_bare_challenge.xml", gw.super_port, messages, std::nullopt, "4s");
    const auto seen = file_text(messages);
    const auto log = gw.log();
    EXPECT_NE(log.find("Regist to super platform success"), std::string::npos) << r.out << r.err << seen << log;
    EXPECT_EQ(log.find("meet exception"), std::string::npos) << log;
    // The authorised REGISTER names our own binding, as the first one does.
    const std::regex authorised("CSeq: 2 REGISTER\r?\nContact: <sip:34020000002000000001@127.0.0.1:([0-9]+)>\r?\nAuthorization: ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(seen, m, authorised)) << seen;
    EXPECT_EQ(m[1].str(), std::to_string(gw.cascade_port));
    EXPECT_EQ(count(seen, "403 Forbidden"), 0u) << seen;
}

TEST(GbCascade, LostKeepAlivesClearTheRegistrationWhichIsRenewed) {
    Cascade gw(1);
    zeri::test::TempDir tmp;
    // The superior runs again until the gateway has registered with it that many times in all: on
    // a busy machine a run of sipp may end before it has answered a REGISTER.
    auto registered = [&](const fs::path& messages, std::size_t times, const char* run) {
        return zeri::test::eventually([&] {
            (void)superior("superior.xml", gw.super_port, messages, std::nullopt, run);
            return count(gw.log(), "Regist to super platform success") >= times;
        });
    };
    // Registered, then the superior goes silent: three keep-alives go unanswered.
    EXPECT_TRUE(registered(tmp.path() / "a.log", 1, "2s")) << gw.log();
    EXPECT_TRUE(zeri::test::eventually([&] { return gw.log().find("answered no keep alive 3 times") != std::string::npos; }))
        << gw.log();
    EXPECT_TRUE(registered(tmp.path() / "b.log", 2, "3s")) << gw.log();
    EXPECT_NE(file_text(tmp.path() / "b.log").find("CSeq: 2 REGISTER"), std::string::npos);
}

TEST(GbCascade, InvitationIsAnsweredUntilAckAndByeAndCancelAreAnswered) {
    Cascade gw(3600);
    zeri::test::TempDir tmp;
    const auto invite = tmp.path() / "invite.log";
    auto r = superior("superior_invite.xml", gw.super_port, invite, gw.cascade_port, "20s");
    EXPECT_EQ(r.status, 0) << r.out << r.err << file_text(invite);
    // Sent at 500 ms and again at 1 s before the ACK came at about 1.8 s; none after it.
    const auto seen = file_text(invite);
    const auto oks = count(seen, "SIP/2.0 200 OK");
    EXPECT_GE(oks, 3u) << seen;  // two for the INVITE, one for the BYE
    EXPECT_LE(oks, 4u) << seen;

    const auto cancel = tmp.path() / "cancel.log";
    r = superior("superior_cancel.xml", gw.super_port, cancel, gw.cascade_port, "20s");
    EXPECT_EQ(r.status, 0) << r.out << r.err << file_text(cancel);
}

TEST(GbCascade, AnAcknowledgedInvitationIsEndedAfterTheStreamTimeOut) {
    // We send no media: 3 s (the stream time-out of the configuration) after the ACK, our BYE,
    // from our side of the dialog to the INVITE's Contact.
    Cascade gw(3600);
    zeri::test::TempDir tmp;
    const auto messages = tmp.path() / "invite.log";
    auto r = superior("superior_invite_no_bye.xml", gw.super_port, messages, gw.cascade_port, "30s");
    EXPECT_EQ(r.status, 0) << r.out << r.err << file_text(messages);
}

// The device scenario up to its catalog, then a catalog of `parts` x 10 channels from outside
// the gateway's domain.
std::string device_with_catalog(int parts) {
    auto text = file_text(scenario("device_register.xml"));
    const auto cut = text.rfind("<send retrans=\"500\">", text.find("CSeq: 4 MESSAGE"));
    text.resize(cut);
    for (int p = 0; p < parts; ++p) {
        std::string items;
        for (int i = 0; i < 10; ++i)
            items += fmt::format("<Item><DeviceID>44010000001310{:06}</DeviceID><Name>c</Name><CivilCode>340200</CivilCode><Status>ON</Status>"
                                 "<ParentID>[device]</ParentID></Item>\n",
                                 p * 10 + i);
        text += fmt::format(R"(<send retrans="500"><![CDATA[

      MESSAGE sip:[server]@3402000000 SIP/2.0
      Via: SIP/2.0/UDP [local_ip]:[local_port];rport;branch=[branch]
      From: <sip:[device]@3402000000>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[server]@3402000000>
      Call-ID: [call_id]
      CSeq: {} MESSAGE
      Content-Type: Application/MANSCDP+xml
      Max-Forwards: 70
      Content-Length: [len]

<?xml version="1.0" encoding="GB2312"?>
<Response>
<CmdType>Catalog</CmdType>
<SN>17</SN>
<DeviceID>[device]</DeviceID>
<SumNum>{}</SumNum>
<DeviceList Num="10">
{}</DeviceList>
</Response>
]]></send>
<recv response="200"/>
)",
                            4 + p, parts * 10, items);
    }
    return text + "</scenario>\n";
}

TEST(GbCascade, CatalogOfThreeHundredChannelsComesInPartsUnderTheDatagramLimit) {
    Cascade gw(3600, "cascade_numbering=200");
    zeri::test::TempDir tmp;
    const auto device_scenario = tmp.path() / "device.xml";
    std::ofstream(device_scenario) << device_with_catalog(30);
    auto r = zeri::test::run_command({"sipp", fmt::format("127.0.0.1:{}", gw.sip_port), "-sf", device_scenario.string(),
                                      "-i", "127.0.0.1", "-p", std::to_string(zeri::test::free_udp_port()), "-m", "1",
                                      "-timeout", "60s", "-timeout_error", "-nostdin", "-key", "device",
                                      "34020000001320000001", "-key", "server", "34020000002000000001", "-key",
                                      "channel", "34020000001310000001", "-key", "channel2", "34020000001310000002",
                                      "-au", "34020000001320000001", "-ap", "12345678"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(zeri::test::eventually([&] {
        return gw.orvane.read("logs/gb28181-down-signal.log")
                   .find("update channels success for device 34020000001320000001") != std::string::npos;
    }));

    const std::regex part(R"(UDP message received \[([0-9]+)\] bytes :\s*MESSAGE [^]*?</Response>)");
    const std::regex item("<Item>\n<DeviceID>([0-9]+)</DeviceID>");
    // The SumNum the parts name and how many items came in whole parts, once one has come.
    const auto received = [&](const std::string& seen) -> std::optional<std::pair<std::size_t, std::size_t>> {
        std::smatch sum;
        if (!std::regex_search(seen, sum, std::regex("<SumNum>([0-9]+)</SumNum>"))) return std::nullopt;
        std::size_t items = 0;
        for (auto it = std::sregex_iterator(seen.begin(), seen.end(), part); it != std::sregex_iterator(); ++it) {
            const auto text = (*it)[0].str();
            items += static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), item), {}));
        }
        return std::pair{std::stoul(sum[1]), items};
    };
    // The superior asks and listens until every part has come; asked again until a numbering pass
    // (every 200 ms here, 10 s in service) has run over the merged catalog.
    std::string seen;
    for (int asked = 0; asked < 10; ++asked) {
        if (const auto got = received(seen); got && got->first == 300) break;
        const auto messages = tmp.path() / fmt::format("catalog{}.log", asked);
        const zeri::test::BackgroundCommand listening(
            superior_argv("superior_catalog.xml", gw.super_port, messages, gw.cascade_port, "90s"));
        EXPECT_TRUE(zeri::test::eventually([&] {
            seen = file_text(messages);
            const auto got = received(seen);
            return got && got->second >= got->first;
        })) << seen;
    }
    EXPECT_TRUE(std::regex_search(seen, std::regex("SIP/2.0 200 OK[^]*?Content-Length: 0\r?\n")))
        << "the query is answered without a body\n" << seen;

    // Reassembled from the parts as the superior received them.
    std::set<std::string> numbers;
    std::size_t parts = 0, listed = 0;
    for (auto it = std::sregex_iterator(seen.begin(), seen.end(), part); it != std::sregex_iterator(); ++it) {
        ++parts;
        const auto text = (*it)[0].str();
        EXPECT_LT(std::stoul((*it)[1]), 1400u);
        EXPECT_NE(text.find("<SN>248</SN>"), std::string::npos);
        EXPECT_NE(text.find("<SumNum>300</SumNum>"), std::string::npos);
        std::smatch num;
        ASSERT_TRUE(std::regex_search(text, num, std::regex(R"re(<DeviceList Num="([0-9]+)">)re")));
        std::size_t here = 0;
        for (auto i = std::sregex_iterator(text.begin(), text.end(), item); i != std::sregex_iterator(); ++i, ++here)
            numbers.insert((*i)[1].str());
        EXPECT_EQ(here, std::stoul(num[1]));
        listed += here;
    }
    EXPECT_GT(parts, 1u);
    EXPECT_EQ(listed, 300u);
    EXPECT_EQ(numbers.size(), 300u);
    for (const auto& n : numbers) EXPECT_TRUE(n.starts_with("34020000001310")) << n;
}

// A datagram socket on some other port: a stranger to the cascade.
int stranger_send(std::uint16_t to, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    const auto n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    return static_cast<int>(n);
}

TEST(GbCascade, StrangersAreNotListenedTo) {
    Cascade gw(1);
    // The REGISTERs go unanswered; a forged 200 from elsewhere, with any Call-ID, registers nothing.
    // Spread over the REGISTER's retry interval (1 s here).
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stranger_send(gw.cascade_port,
                      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                      "To: <sip:c@d>;tag=2\r\nCall-ID: 1\r\nCSeq: 1 REGISTER\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n");
    }
    // Datagrams are handled in the order they come: once a last one is read, those are handled.
    stranger_send(gw.cascade_port, "the strangers are done");
    EXPECT_TRUE(zeri::test::eventually([&] { return gw.log().find("the strangers are done") != std::string::npos; }));
    const auto log = gw.log();
    EXPECT_EQ(log.find("Regist to super platform success"), std::string::npos) << log;
    EXPECT_EQ(log.find("<CmdType>Keepalive</CmdType>"), std::string::npos) << log;
}

}  // namespace cascade_test
