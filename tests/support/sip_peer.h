// SIP peers for the GB28181 tests: sipp running a scenario of tests/integration/sipp, and a UDP
// socket of the test's own that talks to the gateway one datagram at a time.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gb28181/common/sip.h"
#include "support/mp4_fixtures.h"
#include "util/udp_socket.h"

namespace zeri::test {

// Runs sipp with the scenario `name` from 127.0.0.1:local_port for one call (or `calls`); the
// messages it saw go to `messages`. `gateway` is the address it calls (none: it waits for calls).
// `keys` fill the scenario's [keyword]s; `auth` is the digest user and password.
CommandResult run_sipp(const std::string& name, std::uint16_t local_port, const std::filesystem::path& messages,
                       std::optional<std::uint16_t> gateway, const std::vector<std::pair<std::string, std::string>>& keys,
                       std::optional<std::pair<std::string, std::string>> auth = std::nullopt, int calls = 1);

// The gateway gateway_conf describes, and the device and channel the sipp scenarios play.
inline constexpr const char* kGbServer = "34020000002000000001";
inline constexpr const char* kGbPassword = "12345678";
inline constexpr const char* kGbDevice = "34020000001320000001";
inline constexpr const char* kGbChannel = "34020000001310000001";

// conf/gb28181.json of a gateway on 127.0.0.1:sip_port with server id kGbServer and password
// kGbPassword, its media ports in `port_range` ("30000_30100"); `extra` follows the media
// object inside "local".
std::string gateway_conf(std::uint16_t sip_port, std::string_view port_range, bool ondemand = false,
                         std::string_view extra = "");

// One registered device record as the gateway saves it in device/gbdevice.txt, last heard of now,
// at 127.0.0.1:port.
std::string device_record(const std::string& id, std::uint16_t port, const std::string& state);

// A device's 200 OK to the gateway's INVITE: a program stream offer of `channel` with the
// INVITE's SSRC, its Contact on 127.0.0.1:contact_port.
std::string ok_to_invite(const gb28181::common::SipMessage& invite, const std::string& channel,
                         std::uint16_t contact_port);

// The whole text of a file, empty when it cannot be read.
std::string file_text(const std::filesystem::path& p);

class RawSipPeer {
public:
    // Bound on 127.0.0.1:local_port (0: any free port), talking to 127.0.0.1:gateway.
    explicit RawSipPeer(std::uint16_t gateway, std::uint16_t local_port = 0);
    ~RawSipPeer();
    RawSipPeer(const RawSipPeer&) = delete;
    RawSipPeer& operator=(const RawSipPeer&) = delete;
    std::uint16_t port() const { return port_; }

    // Sends and waits for the answer with the same CSeq (other requests are skipped).
    std::optional<gb28181::common::SipMessage> ask(const std::string& text);
    // The next request the gateway sends, or nothing within `wait`.
    std::optional<gb28181::common::SipMessage> next_request(std::chrono::milliseconds wait);
    void send(const std::string& text);

private:
    std::optional<gb28181::common::SipMessage> receive(const std::function<bool(const gb28181::common::SipMessage&)>& wanted,
                                                       std::chrono::milliseconds wait);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in to_{};
};

// A device's socket on loopback, for tests that run the gateway's code in their own process: it
// reads what the gateway sends it.
struct LoopbackPeer {
    util::UdpSocket socket = *util::UdpSocket::bind("127.0.0.1", 0);
    std::string address() const;
    // The next datagram within `ms`, or nothing.
    std::optional<std::string> next(int ms = 1000);
};

// The gateway's SIP socket (GB28181_UDP_SOCKET) bound on loopback, for the holder's length.
struct GatewaySocket {
    GatewaySocket();
    ~GatewaySocket();
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;
};

}  // namespace zeri::test
