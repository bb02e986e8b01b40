// An unanswered invitation and the media port it reserved go together: the invitation pass, which
// invites a channel it finds without an invitation, must find that port free, or the channel is
// offered another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "core/runtime.h"
#include "gb28181/common/call_table.h"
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

// The moment the pass would trip over, seen where it begins: once a step has taken the record of
// an invitation, the channel has none, and the port that invitation only reserved must be free by
// then. Told by the table itself, on the thread that took the record, before its taker goes on.
std::atomic<int> g_taken{0};
std::atomic<int> g_held{0};  // of those, the ones whose port was still reserved

void on_taken(std::string_view) {
    const auto reserved = media::GB28181_MEDIA_UDP_PORTS().reserved();
    const bool held = std::ranges::any_of(reserved, [](std::uint16_t p) { return p >= kFirst && p <= kLast; });
    if (held && !down::has_invitation(kDevice, kChannel)) ++g_held;
    ++g_taken;
}

struct SeeTaken {
    SeeTaken() { common::CallTable<down::InviteInfo>::see_taken(on_taken); }
    ~SeeTaken() { common::CallTable<down::InviteInfo>::see_taken(nullptr); }
    SeeTaken(const SeeTaken&) = delete;
    SeeTaken& operator=(const SeeTaken&) = delete;
};

// The media port the device was offered, from the INVITE it got: what became of the record since
// does not matter.
std::uint16_t offered_port(Peer& device) {
    while (auto datagram = device.next(10000)) {
        if (!datagram->starts_with("INVITE ")) continue;  // the ACK of a refusal
        const auto at = datagram->find("m=video ");
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(datagram->substr(at + 8)));
    }
    return 0;
}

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
    // Each way an invitation that was never answered ends; the record is taken on the test's
    // thread, or on a runtime thread when no answer comes in time.
    struct Row {
        const char* name;
        std::function<void(const std::string& call_id)> end;
        std::chrono::milliseconds answer_limit{60000};
    };
    const std::vector<Row> rows = {
        {"forgotten", [](const std::string& id) { EXPECT_TRUE(down::forget(id)); }},
        {"refused", [&](const std::string& id) { down::on_invite_answer(refusal(id), id, device.address(), g); }},
        {"ended by the device", [&](const std::string& id) { EXPECT_TRUE(down::on_device_bye(id, device.address())); }},
        {"no answer in time", [](const std::string&) {}, std::chrono::milliseconds(2)},
    };
    GatewaySocket socket;
    SeeTaken seen;
    const auto rounds = [&](const Row& row) {
        g_taken = 0;
        g_held = 0;
        for (int i = 0; i < 3; ++i) {
            auto call_id = invite(g, device.address(), row.answer_limit);
            ASSERT_TRUE(call_id) << call_id.error().text;
            // The port the ending before gave back, offered again.
            ASSERT_EQ(offered_port(device), kFirst);
            row.end(*call_id);
            ASSERT_TRUE(zeri::test::eventually([&] { return g_taken == i + 1; }));
            ASSERT_EQ(g_held, 0) << "the channel had no invitation while its port was still reserved";
            ASSERT_FALSE(down::invited(*call_id));
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rounds(row);
    }

    // Sending fails (no socket): nothing stays behind either.
    g_taken = 0;
    g_held = 0;
    common::GB28181_UDP_SOCKET().reset();
    auto unsent = invite(g, device.address(), std::chrono::milliseconds(60000));
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().step, down::InviteFailure::Step::send);
    EXPECT_EQ(g_taken, 1);
    EXPECT_EQ(g_held, 0) << "the channel had no invitation while its port was still reserved";
    EXPECT_FALSE(down::has_invitation(kDevice, kChannel));
    EXPECT_TRUE(media::GB28181_MEDIA_UDP_PORTS().reserved().empty());
    zeri::runtime::stop_main();
}

}  // namespace invitation_ports_test
