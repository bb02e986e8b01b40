// Warnings that outside input repeats with every datagram or packet: the first is logged as it
// always was, the rest are counted, and a line a second at most gives their count. The helper
// on its own with the time handed in, then each kind of source fed a burst of bad input.
#include "logger/repeats.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/event_receiver.h"
#include "gb28181/down/udp_server.h"
#include "gb28181/media/port_manager.h"
#include "gb28181/media/receiver.h"
#include "gb28181/up/udp_server.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/ps_feed.h"
#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace repeats_test {

using zeri::logger::Repeats;
using namespace std::chrono_literals;
namespace ps = zeri::test::ps;

// 'o': an occurrence, 'q': the time passing without one (a loop's wake-up); each at `ms`.
struct Step {
    char what;
    int ms;
};

TEST(Repeats, TheFirstIsLoggedAndTheRestCountedALineASecond) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* lines;  // W: the warning itself, N: a line with the count N
    };
    const Case cases[] = {
        {"one alone", {{'o', 0}, {'q', 5000}}, "W"},
        {"a burst", {{'o', 0}, {'o', 1}, {'o', 2}, {'o', 3}, {'q', 999}, {'q', 1000}, {'q', 2000}}, "W 3"},
        // The one that brings the count's line is counted for the next.
        {"the count comes with the next one when no wake-up came", {{'o', 0}, {'o', 1}, {'o', 1500}, {'q', 2500}},
         "W 1 1"},
        {"a flood of 3 s: one line a second",
         {{'o', 0}, {'o', 400}, {'o', 800}, {'o', 1200}, {'o', 1600}, {'o', 2000}, {'o', 2400}, {'o', 2800}, {'q', 3200}, {'q', 3400}},
         "W 2 3 2"},
        {"after a quiet second the next is a first again", {{'o', 0}, {'o', 1}, {'q', 1000}, {'o', 2000}, {'o', 2001}, {'q', 3000}},
         "W 1 W 1"},
        {"within a second of the count's line it is counted", {{'o', 0}, {'o', 1}, {'q', 1000}, {'o', 1500}, {'q', 2000}},
         "W 1 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Repeats r("x");
        const auto start = Repeats::Clock::now();
        std::string lines;
        const auto add = [&lines](const std::string& line) { lines += (lines.empty() ? "" : " ") + line; };
        for (const auto& [what, ms] : c.steps) {
            const auto now = start + std::chrono::milliseconds(ms);
            if (const auto n = r.left_out(now)) add(std::to_string(n));
            if (what == 'o' && r.admit(now)) add("W");
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// --- each kind of source -------------------------------------------------------------------

constexpr int kBurst = 40;
constexpr const char* kSsrc = "100000201";  // 05f5e1c9
constexpr std::uint32_t kSsrcValue = 100000201;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// A receiver of one invited channel on loopback, running until the test ends. It writes every
// datagram it reads to its dump file first, so a test sees what it has taken.
struct LiveReceiver {
    LiveReceiver() {
        EXPECT_EQ(zeri::gb28181::media::allocate(port, port), port);
        zeri::gb28181::media::ReceiverOptions o;
        o.bind_host = "127.0.0.1";
        o.ssrc = kSsrc;
        o.device_id = "34020000001320000201";
        o.channel_id = "34020000001310000201";
        o.call_id = "call-1";
        o.stream_timeout_ms = 10000;
        o.port = port;
        o.dump = true;
        o.dump_dir = dumps.path();
        auto launched = zeri::gb28181::media::launch(o, {.invited = [](const std::string&) { return true; }});
        EXPECT_TRUE(launched);
        if (launched) receiver = *launched;
    }
    ~LiveReceiver() {
        if (!receiver) return;
        receiver->stop();
        zeri::test::eventually([&] { return receiver->ended(); });
    }
    std::string key() const { return "34020000001320000201_34020000001310000201"; }
    // Bytes of the datagrams read so far, with the dump's two length bytes of each.
    std::uintmax_t dumped() const {
        std::uintmax_t n = 0;
        for (const auto& f : std::filesystem::directory_iterator(dumps.path())) n += f.file_size();
        return n;
    }
    zeri::test::TempDir dumps;  // outlives the receiver, which is stopped first
    std::uint16_t port = zeri::test::free_udp_port();
    std::shared_ptr<zeri::gb28181::media::Receiver> receiver;
};

ps::Bytes rtp(std::uint16_t sequence, std::uint32_t ssrc, const ps::Bytes& payload) {
    std::uint16_t seq = sequence;
    return ps::rtp_packets(payload, ssrc, seq, 0, 65000).front();
}

// What a row leads to: the first line's text, the count's line, in which file, and how many
// warning lines there are in all.
struct Expect {
    std::string file;
    std::string first;
    std::string left_out;
    std::size_t warnings;
    std::shared_ptr<void> source;  // kept running until the lines are read
};

class RepeatedWarnings : public zeri::logger::testing::LogDirTest {};

TEST_F(RepeatedWarnings, ABurstOfBadInputGivesOneLineAndOneWithItsCount) {
    struct Row {
        const char* kind;
        // Sends kBurst bad inputs in quick succession, then brings the count's line about.
        std::function<Expect()> provoke;
    };
    const auto start = Repeats::Clock::now();
    const Row rows[] = {
        {"rtp: not an rtp packet",
         [] {
             auto source = std::make_shared<LiveReceiver>();
             auto& r = *source;
             ps::UdpSender device;
             const ps::Bytes v1(12, 0x40);
             for (int i = 0; i < kBurst; ++i) device.send(r.port, v1);
             const std::string peer = fmt::format("127.0.0.1:{}", device.local_port());
             return Expect{"zeri-error.log", "the udp data can not be parsed to a rtp packet,The data come from " + peer,
                           fmt::format("the udp data can not be parsed to a rtp packet at port {} : {} more like it left out",
                                       r.port, kBurst - 1),
                           3, source};
         }},
        {"rtp: another ssrc",
         [] {
             auto source = std::make_shared<LiveReceiver>();
             auto& r = *source;
             ps::UdpSender device;
             for (int i = 0; i < kBurst; ++i) device.send(r.port, rtp(static_cast<std::uint16_t>(i), 7, {1, 2, 3}));
             return Expect{"zeri-error.log", "ssrc don't matched,05f5e1c9 is expected, but 00000007 received，drop it",
                           fmt::format("ssrc don't matched at port {} : {} more like it left out", r.port, kBurst - 1), 2,
                           source};
         }},
        {"rtp: another source",
         [] {
             auto source = std::make_shared<LiveReceiver>();
             auto& r = *source;
             ps::UdpSender device, intruder;
             const ps::Bytes first = rtp(0, kSsrcValue, {1, 2, 3});
             device.send(r.port, first);
             // The device's packet is taken first: the receiver has read it before the intruder sends.
             EXPECT_TRUE(zeri::test::eventually([&] { return r.dumped() >= first.size() + 2; }));
             for (int i = 0; i < kBurst; ++i) intruder.send(r.port, rtp(static_cast<std::uint16_t>(i + 1), kSsrcValue, {1}));
             return Expect{"zeri-error.log",
                           fmt::format("drop rtp packet from 127.0.0.1:{}, the media of port {} comes from 127.0.0.1:{}",
                                       intruder.local_port(), r.port, device.local_port()),
                           fmt::format("drop rtp packet from another source at port {} : {} more like it left out", r.port,
                                       kBurst - 1),
                           2, source};
         }},
        {"program stream: a pack of mpeg version 1",
         [] {
             auto source = std::make_shared<LiveReceiver>();
             auto& r = *source;
             ps::UdpSender device;
             ps::Bytes pack = ps::pack_header(0);
             pack[4] = 0x21;  // MPEG-1 marker bits
             // Each pack is handed on when the next begins.
             for (int i = 0; i <= kBurst; ++i) device.send(r.port, rtp(static_cast<std::uint16_t>(i), kSsrcValue, pack));
             return Expect{"zeri-error.log", "the maker flag is not 0b01, which means it's not mpeg version 2",
                           fmt::format("a pack that is not mpeg version 2 in {} : {} more like it left out", r.key(),
                                       kBurst - 1),
                           2, source};
         }},
        {"gb28181 signalling: not UTF-8",
         [start] {
             zeri::gb28181::down::Gateway g;
             zeri::gb28181::common::DatagramWarnings warnings;
             for (int i = 0; i < kBurst; ++i)
                 zeri::gb28181::down::handle_datagram("REGISTER \xff\xfe", "127.0.0.1:5070", g, warnings, start);
             warnings.report_left_out("zeri::gb28181::down::udp_server", start + 1s);
             return Expect{"gb28181-down-signal.log", "convert bytes to string fail",
                           fmt::format("convert bytes to string fail : {} more like it left out", kBurst - 1), 2};
         }},
        {"gb28181 signalling: a REGISTER without its Via",
         [start] {
             zeri::gb28181::down::Gateway g;
             g.server_id = "34020000002000000001";
             g.domain_id = "3402000000";
             g.password = "secret";
             zeri::gb28181::common::DatagramWarnings warnings;
             const std::string reg =
                 "REGISTER sip:34020000002000000001@3402000000 SIP/2.0\r\n"
                 "From: <sip:34020000001320000001@3402000000>;tag=1\r\nTo: <sip:34020000001320000001@3402000000>\r\n"
                 "Contact: <sip:34020000001320000001@127.0.0.1:5070>\r\nCall-ID: r1\r\nCSeq: 1 REGISTER\r\nExpires: 3600\r\n"
                 "Content-Length: 0\r\n\r\n";
             for (int i = 0; i < kBurst; ++i)
                 zeri::gb28181::down::handle_datagram(reg, "127.0.0.1:5070", g, warnings, start);
             warnings.report_left_out("zeri::gb28181::down::udp_server", start + 1s);
             return Expect{"gb28181-down-signal.log", "We meet exception when make response for the sip Register request : missing header Via",
                           fmt::format("We meet exception when make response for the sip Register request : {} more like it left out",
                                       kBurst - 1),
                           2};
         }},
        {"cascade signalling: not UTF-8",
         [start] {
             zeri::gb28181::up::Cascade c;
             zeri::gb28181::common::DatagramWarnings warnings;
             for (int i = 0; i < kBurst; ++i)
                 zeri::gb28181::up::handle_datagram("\xc0\xaf", "127.0.0.1:5071", "127.0.0.1:5060", c, warnings, start);
             warnings.report_left_out("zeri::gb28181::up::udp_server", start + 1s);
             return Expect{"gb28181-up-signal.log", "convert bytes to string fail",
                           fmt::format("convert bytes to string fail : {} more like it left out", kBurst - 1), 2};
         }},
        {"engine events: a name that leaves its directory",
         [this, start] {
             zeri::engine::EventWarnings warnings;
             for (int i = 0; i < kBurst; ++i)
                 zeri::engine::handle_event_datagram(R"({"category":"P","app":".."})", root_ / "event", warnings, start);
             warnings.report_left_out(start + 1s);
             return Expect{"zeri-error.log",
                           "drop the event with an invalid name : app = .., stream = unKnow, category = P",
                           fmt::format("drop the event with an invalid name : {} more like it left out", kBurst - 1), 2};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        zeri::logger::init_log("info", logs());
        const Expect e = row.provoke();
        // A receiver's own loop gives the count, within a second or so.
        zeri::test::eventually([&] { return file(e.file.c_str()).find(e.left_out) != std::string::npos; });
        const std::string text = file(e.file.c_str());
        EXPECT_EQ(count(text, " - " + e.first + "\n"), 1u) << text;
        EXPECT_EQ(count(text, e.left_out), 1u) << text;
        EXPECT_EQ(count(text, " - WARN - "), e.warnings) << text << file("zeri-access.log");
        zeri::logger::shutdown_log();
        std::filesystem::remove_all(logs());
    }
}

}  // namespace repeats_test
