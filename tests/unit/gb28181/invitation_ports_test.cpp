// An unanswered invitation and the media port it reserved go together: the invitation pass, which
// invites a channel it finds without an invitation, must find that port free, or the channel is
// offered another one.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/invite.h"
#include "gb28181/media/port_manager.h"
#include "support/orvane_fixture.h"
#include "support/sip_peer.h"

// Named, not anonymous: the test files are compiled in batches.
namespace invitation_ports_test {

using namespace zeri::gb28181;

constexpr const char* kDevice = "34020000001320000071";
constexpr const char* kChannel = "34020000001310000071";
constexpr std::uint16_t kFirst = 31000, kLast = 31099;

// A device that never answers, unless the test answers for it.
using Peer = zeri::test::LoopbackPeer;
using zeri::test::GatewaySocket;

// Watches, while an ending is under way, for the moment the pass would trip over: the channel
// without an invitation while its port is still reserved.
class Watcher {
public:
    Watcher() : thread_([this] { watch(); }) {}
    ~Watcher() {
        done_ = true;
        thread_.join();
    }
    // The invitation holding `port` is made; its ending may begin.
    void arm(std::uint16_t port) {
        port_ = port;
        phase_.fetch_add(1);
    }
    // The ending is over: what is seen from now on belongs to the next round.
    void disarm() { phase_.fetch_add(1); }
    int seen() const { return seen_; }

private:
    void watch() {
        while (!done_) {
            const auto phase = phase_.load();
            if (phase % 2 == 0) {
                std::this_thread::yield();
                continue;
            }
            const auto port = port_.load();
            const bool open = down::has_invitation(kDevice, kChannel);
            const auto held = media::GB28181_MEDIA_UDP_PORTS().reserved();
            if (phase_.load() != phase) continue;
            if (!open && std::ranges::find(held, port) != held.end()) ++seen_;
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<unsigned> phase_{0};
    std::atomic<std::uint16_t> port_{0};
    std::atomic<int> seen_{0};
    std::thread thread_;
};

down::Gateway gateway() {
    down::Gateway g;
    g.sip_host = "127.0.0.1";
    g.sip_port = 5060;
    g.media_host = "127.0.0.1";
    g.local_text = "127.0.0.1:5060";
    g.server_id = "34020000002000000001";
    g.domain_id = "3402000000";
    g.port_range = {kFirst, kLast};
    return g;
}

std::expected<std::string, down::InviteFailure> invite(const down::Gateway& g, const std::string& target,
                                                       std::chrono::milliseconds answer_limit) {
    std::promise<std::expected<std::string, down::InviteFailure>> done;
    zeri::runtime::spawn([&]() -> zeri::runtime::Task<void> {
        done.set_value(co_await down::start_invitation(g, kDevice, kChannel, target, answer_limit));
    });
    return done.get_future().get();
}

// The device's refusal of the invitation, as it would come from the device.
common::SipMessage refusal(const std::string& call_id) {
    const auto info = down::invitation(call_id);
    common::SipMessage m;
    m.status = 486;
    m.reason = "Busy Here";
    m.add("Via", "SIP/2.0/UDP 127.0.0.1:5060;rport;branch=" + info->branch);
    m.add("From", fmt::format("<sip:34020000002000000001@3402000000>;tag={}", info->from_tag));
    m.add("To", fmt::format("<sip:{}@3402000000>;tag=dev", kChannel));
    m.add("Call-ID", call_id);
    m.add("CSeq", "1 INVITE");
    return m;
}

TEST(Gb28181InvitationPorts, AnUnansweredInvitationGoesWithItsPortInOneStep) {
    zeri::runtime::start_main_threads(2);
    const auto g = gateway();
    Peer device;
    // Each way an invitation that was never answered ends. The watcher looks on from its own
    // thread; enough rounds that the gap, where there is one, is seen.
    struct Row {
        const char* name;
        std::function<void(const std::string& call_id)> end;
        std::chrono::milliseconds answer_limit{60000};
        int rounds = 500;
    };
    const std::vector<Row> rows = {
        // The narrowest gap: more rounds.
        {"forgotten", [](const std::string& id) { EXPECT_TRUE(down::forget(id)); }, std::chrono::milliseconds(60000), 2000},
        {"refused", [&](const std::string& id) { down::on_invite_answer(refusal(id), id, device.address(), g); }},
        {"ended by the device", [&](const std::string& id) { EXPECT_TRUE(down::on_device_bye(id, device.address())); }},
        {"no answer in time",
         [](const std::string& id) { EXPECT_TRUE(zeri::test::eventually([&] { return !down::invited(id); })); },
         std::chrono::milliseconds(2), 60},
    };
    GatewaySocket socket;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Watcher watcher;
        for (int i = 0; i < row.rounds; ++i) {
            auto call_id = invite(g, device.address(), row.answer_limit);
            ASSERT_TRUE(call_id) << call_id.error().text;
            // Read once: with a short answer limit the record may go at any moment.
            const auto info = down::invitation(*call_id);
            const auto port = info ? info->media_port : kFirst;
            watcher.arm(port);
            row.end(*call_id);
            watcher.disarm();
            // Whichever way it ended, the port is back and the next invitation gets it again.
            ASSERT_FALSE(down::invited(*call_id));
            ASSERT_EQ(port, kFirst);
        }
        EXPECT_EQ(watcher.seen(), 0) << "times the channel had no invitation while its port was still reserved";
    }

    // Sending fails (no socket): nothing stays behind either.
    common::GB28181_UDP_SOCKET().reset();
    auto unsent = invite(g, device.address(), std::chrono::milliseconds(60000));
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().step, down::InviteFailure::Step::send);
    EXPECT_FALSE(down::has_invitation(kDevice, kChannel));
    EXPECT_TRUE(media::GB28181_MEDIA_UDP_PORTS().reserved().empty());
    zeri::runtime::stop_main();
}

}  // namespace invitation_ports_test
