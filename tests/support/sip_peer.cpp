/*
 * Plays the SIP devices that the gateway's tests talk to, and writes the texts they need: a
 * gateway configuration, a saved device record, an answer to INVITE. run_sipp hands a whole
 * scenario to an outside process, while RawSipPeer exchanges single datagrams and picks the ones a
 * test waits for. For gateway code run inside the test process, GatewaySocket installs the socket
 * it sends from and LoopbackPeer receives what it sends.
 */
#include "support/sip_peer.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "gb28181/common/registry.h"
#include "support/process.h"

namespace zeri::test {

CommandResult run_sipp(const std::string& name, std::uint16_t local_port, const std::filesystem::path& messages,
                       std::optional<std::uint16_t> gateway, const std::vector<std::pair<std::string, std::string>>& keys,
                       std::optional<std::pair<std::string, std::string>> auth, int calls) {
    std::vector<std::string> argv = {"sipp"};
    if (gateway) argv.push_back("127.0.0.1:" + std::to_string(*gateway));
    const auto scenario = source_dir() / "tests/integration/sipp" / name;
    // The time limit with -timeout_error makes a stuck scenario end as a failure instead of
    // holding up the test, and -trace_msg turns on the log that -message_file names.
    for (const auto& a : std::initializer_list<std::string>{"-sf", scenario.string(), "-i", "127.0.0.1", "-p",
                                                             std::to_string(local_port), "-m", std::to_string(calls),
                                                             "-timeout", "60s", "-timeout_error", "-nostdin",
                                                             "-trace_msg", "-message_file", messages.string()})
        argv.push_back(a);
    for (const auto& [k, v] : keys) {
        argv.push_back("-key");
        argv.push_back(k);
        argv.push_back(v);
    }
    if (auth) {
        argv.push_back("-au");
        argv.push_back(auth->first);
        argv.push_back("-ap");
        argv.push_back(auth->second);
    }
    return run_command(argv);
}

std::string device_record(const std::string& id, std::uint16_t port, const std::string& state) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Doubled braces are literal ones for fmt. The numbered arguments are used again: {0} is both
    // id and name, {1} both ports, and {3} all four times, in epoch seconds.
    return fmt::format(
        R"({{"device_id":"{0}","device_name":"{0}","device_type":"x","local_ip":"127.0.0.1","local_port":{1},"external_ip":"127.0.0.1","external_port":{1},"signal_transport":"UDP","media_transport":"UDP","channel_count":1,"state":"{2}","vendor":"v","latest_heartbeat":{3},"latest_regist":{3},"update_time":{3},"first_regist_time":{3},"expires":3600}})",
        id, port, state, now);
}

std::string ok_to_invite(const gb28181::common::SipMessage& invite, const std::string& channel,
                         std::uint16_t contact_port) {
    std::smatch m;
    // The SSRC is the ten digits of the INVITE's "y=" line; without such a line the answer's own
    // "y=" stays empty.
    const std::string ssrc = std::regex_search(invite.body, m, std::regex("y=([0-9]{10})")) ? m[1].str() : "";
    const std::string sdp = "v=0\r\no=" + channel +
                            " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 15060 RTP/AVP 96\r\n"
                            "a=sendonly\r\na=rtpmap:96 PS/90000\r\ny=" + ssrc + "\r\n";
    const auto header = [&](const char* name) {
        const auto* h = invite.header(name);
        return h ? *h : std::string();
    };
    // Via, From, Call-ID and CSeq go back unchanged, so that the gateway can match the answer to
    // its INVITE; To gains the tag that the answering side adds to the dialog. A header the INVITE
    // lacks comes out empty.
    return fmt::format("SIP/2.0 200 OK\r\nVia: {}\r\nFrom: {}\r\nTo: {};tag=dev1\r\nCall-ID: {}\r\nCSeq: {}\r\n"
                       "Contact: <sip:{}@127.0.0.1:{}>\r\nContent-Type: application/sdp\r\nContent-Length: {}\r\n\r\n{}",
                       header("Via"), header("From"), header("To"), header("Call-ID"), header("CSeq"), channel,
                       contact_port, sdp.size(), sdp);
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

RawSipPeer::RawSipPeer(std::uint16_t gateway, std::uint16_t local_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(local_port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(gateway);
}

RawSipPeer::~RawSipPeer() { ::close(fd_); }

// `text` must parse as SIP and have a CSeq, as both are dereferenced unchecked. The first answer
// with that CSeq is returned, provisional or final. Requests that arrive meanwhile are dropped, so
// a later next_request() does not see them.
std::optional<gb28181::common::SipMessage> RawSipPeer::ask(const std::string& text) {
    send(text);
    const auto cseq = *gb28181::common::parse_sip(text)->header("CSeq");
    return receive([&](const auto& m) { return !m.is_request && *m.header("CSeq") == cseq; }, std::chrono::seconds(5));
}

std::optional<gb28181::common::SipMessage> RawSipPeer::next_request(std::chrono::milliseconds wait) {
    return receive([](const auto& m) { return m.is_request; }, wait);
}

void RawSipPeer::send(const std::string& text) {
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
}

// Reads datagrams until one parses and is wanted; the others are lost. The deadline holds for the
// whole wait, so a stream of unwanted messages does not extend it.
std::optional<gb28181::common::SipMessage> RawSipPeer::receive(
    const std::function<bool(const gb28181::common::SipMessage&)>& wanted, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of 200 ms, so the call may end up to that much after its deadline.
        if (::poll(&p, 1, 200) <= 0) continue;
        // Larger than any UDP payload over IPv4, so no datagram is cut.
        char buf[65536];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        // A failed recv gives -1, which would turn into a huge length; it counts as an empty
        // datagram.
        auto m = gb28181::common::parse_sip(std::string_view(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
        if (m && wanted(*m)) return *m;
    }
    return std::nullopt;
}

// `extra` lands right behind the closing brace of "media", so unless empty it must begin with a
// comma, such as , "key": 1. The bool is printed as true or false, which is valid JSON.
std::string gateway_conf(std::uint16_t sip_port, std::string_view port_range, bool ondemand, std::string_view extra) {
    return fmt::format(R"({{"local": {{
        "enable": true, "is_debug": true, "ondemand": {}, "app_name": "gb",
        "server_id": "{}", "domain_id": "3402000000", "unified_password": "{}",
        "update_channel_interval": 3600,
        "sip": {{"host": "127.0.0.1", "port": {}}},
        "media": {{"host": "127.0.0.1", "port_range": "{}", "stream_timeout": 3000, "packet_dump": false}}{}
    }}}})", ondemand, kGbServer, kGbPassword, sip_port, port_range, extra);
}

std::string LoopbackPeer::address() const { return fmt::format("127.0.0.1:{}", socket.local_port()); }

// A datagram without bytes comes back as an empty string, unlike the nullopt for none in time.
std::optional<std::string> LoopbackPeer::next(int ms) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[65536];
    const auto n = ::recv(socket.fd(), buf, sizeof buf, 0);
    return std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

// Takes any free port. The holder behind GB28181_UDP_SOCKET() is shared, so keep one GatewaySocket
// at a time: the end of either would reset the holder for both.
GatewaySocket::GatewaySocket() {
    auto s = util::UdpSocket::bind("127.0.0.1", 0);
    gb28181::common::GB28181_UDP_SOCKET().install(std::make_shared<util::UdpSocket>(std::move(*s)));
}

GatewaySocket::~GatewaySocket() { gb28181::common::GB28181_UDP_SOCKET().reset(); }

}  // namespace zeri::test
