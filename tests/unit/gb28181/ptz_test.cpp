// PTZ over real sockets: the command goes out, the device's first 200 brings its STOP, and nothing
// else does.
#include <gtest/gtest.h>

#include "gb28181/common/registry.h"
#include "gb28181/down/device_control.h"
#include "gb28181/down/udp_server.h"
#include "support/sip_peer.h"

// Named, not anonymous: the test files are compiled in batches.
namespace ptz_test {

using namespace zeri::gb28181;

using Peer = zeri::test::LoopbackPeer;
using zeri::test::GatewaySocket;

std::string ok_to(const std::string& request) {
    auto req = common::parse_sip(request);
    return fmt::format("SIP/2.0 200 OK\r\nVia: {}\r\nFrom: {}\r\nTo: {};tag=9\r\nCall-ID: {}\r\nCSeq: {}\r\nContent-Length: 0\r\n\r\n",
                       *req->header("Via"), *req->header("From"), *req->header("To"), *req->header("Call-ID"),
                       *req->header("CSeq"));
}

TEST(Gb28181Ptz, TheFirstAnswerFromTheDeviceSendsStop) {
    down::Gateway g;
    g.local_text = "127.0.0.1:5060";
    common::DatagramWarnings warnings;
    const std::string channel = "34020000001320000001";
    {
        // Without a socket nothing leaves.
        auto m = down::make_ptz_message("127.0.0.1", 5060, channel, "3402000000", "s", "d", channel, "UP");
        EXPECT_EQ(down::send_ptz(*m, "127.0.0.1:9", "l", false).error(), "get udp socket fail");
    }
    GatewaySocket gateway;
    Peer device, stranger;
    auto left = down::make_ptz_message("127.0.0.1", 5060, channel, "3402000000", "34020000002000000001", "3402000000",
                                       channel, "LEFT");
    ASSERT_TRUE(left);
    ASSERT_TRUE(down::send_ptz(*left, device.address(), g.local_text, false));
    auto sent = device.next();
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->find("<PTZCmd>A50F010281000038</PTZCmd>"), std::string::npos);

    // Answered from elsewhere: ignored.
    down::handle_datagram(ok_to(*sent), stranger.address(), g, warnings);
    EXPECT_FALSE(device.next(200));
    EXPECT_FALSE(stranger.next(50));

    down::handle_datagram(ok_to(*sent), device.address(), g, warnings);
    auto stop = device.next();
    ASSERT_TRUE(stop);
    EXPECT_NE(stop->find("<PTZCmd>A50F0100000000B5</PTZCmd>"), std::string::npos);
    EXPECT_NE(stop->find("Call-ID: "), std::string::npos);
    EXPECT_EQ(common::parse_sip(*stop)->header("Call-ID")->size(), 32u);
    EXPECT_NE(*common::parse_sip(*stop)->header("Call-ID"), *common::parse_sip(*sent)->header("Call-ID"));

    // A retransmitted 200, and the 200 to the STOP, bring nothing more.
    down::handle_datagram(ok_to(*sent), device.address(), g, warnings);
    down::handle_datagram(ok_to(*stop), device.address(), g, warnings);
    EXPECT_FALSE(device.next(200));

    // A command that could not leave is forgotten.
    auto up = down::make_ptz_message("127.0.0.1", 5060, channel, "3402000000", "s", "d", channel, "UP");
    EXPECT_EQ(down::send_ptz(*up, "not an address", "l", false).error(), "send udp message fail");
    EXPECT_FALSE(down::ptz_pending(*up->header("Call-ID")));
}

}  // namespace ptz_test
