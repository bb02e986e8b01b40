/*
 * Turns the superior's configured host into an address and sends datagrams over the shared cascade
 * socket. Requests of ours go through send_request(), which records them first so that the
 * response handler can recognise their answers; replies to the superior's own requests go straight
 * to send_up().
 */
#include "gb28181/up/transport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "gb28181/common/registry.h"
#include "gb28181/down/udp_sender.h"
#include "gb28181/up/state.h"
#include "logger/log.h"

namespace zeri::gb28181::up {
ZLOG_TARGET("zeri::gb28181::up::udp_server");

std::optional<std::string> superior_address(const Cascade& c) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(c.super_host, ec);
    if (ec) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        // Reached for a host that is not a literal address; of the results only the first is used.
        if (::getaddrinfo(c.super_host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
        char host[NI_MAXHOST];
        const bool ok = ::getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0;
        ::freeaddrinfo(res);
        if (!ok) return std::nullopt;
        // Parsed again so that names and literals end in the same spelling, which the receiver
        // compares as text with a datagram's source.
        ip = boost::asio::ip::make_address(host, ec);
        if (ec) return std::nullopt;
    }
    return fmt::format("{}:{}", ip.to_string(), c.super_port);
}

void send_up(const Cascade& c, std::string_view text, std::string_view target) {
    if (!common::GB28181_CASCADE_UDP_SOCKET().get()) return;
    if (c.is_debug) ZLOG_INFO("send udp message : {} ------> {}\n\n{}", c.local_text(), target, text);
    (void)down::send_datagram_on(common::GB28181_CASCADE_UDP_SOCKET(), text, target);
}

void send_request(const Cascade& c, const common::SipMessage& m) {
    // Noted before the send, since the answer may be handled on another task at once. A message
    // lacking either header is still sent, but its answer is not recognised.
    const auto* call_id = m.header("Call-ID");
    const auto* cseq_text = m.header("CSeq");
    if (call_id && cseq_text)
        if (auto cseq = common::parse_cseq(*cseq_text))
            GB28181_REGIST_TO_SUPER_INFO().note_request(*call_id, cseq->number, cseq->method);
    auto target = superior_address(c);
    if (!target) return;
    send_up(c, m.to_string(), *target);
}

}  // namespace zeri::gb28181::up
