/*
 * Sends SIP text and raw datagrams over UDP, and condenses the configuration into the Gateway
 * values the senders work with. send adds logging on top of send_datagram, which uses the
 * process-wide socket slot; send_datagram_on does the work for whichever slot it is given. Targets
 * are "ip:port" texts, parsed anew for each datagram.
 */
#include "gb28181/down/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "gb28181/common/registry.h"
#include "logger/log.h"

namespace zeri::gb28181::down {
ZLOG_FILE_TARGET()

namespace {

// Reads "ip:port" with a numeric IPv4 or IPv6 host; names are not resolved, so a host name fails.
// The port has to be the whole text after the last colon, from 1 to 65535. len is set to match the
// family found, and is left untouched on failure.
bool to_sockaddr(std::string_view target, sockaddr_storage& ss, socklen_t& len) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto host = target.substr(0, colon);
    const auto port_text = target.substr(colon + 1);
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || p != port_text.data() + port_text.size() || port == 0) return false;
    // inet_pton takes an IPv6 address without brackets, so they are removed first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string h(host);
    std::memset(&ss, 0, sizeof ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

Gateway gateway_of(const config::LocalConfig& local) {
    Gateway g;
    const auto& sip = local.sip;
    // Host and port fall back separately: an external host with an external port of 0 is paired
    // with the local port.
    g.sip_host = sip.external_host && !sip.external_host->empty() ? *sip.external_host : sip.host;
    g.sip_port = sip.external_port && *sip.external_port != 0 ? *sip.external_port : sip.port;
    g.local_text = config::advertised_sip_address(local);
    g.media_host = config::announced_media_host(local);
    g.media_bind_host = local.media.host;
    g.server_id = local.server_id;
    g.domain_id = local.domain_id;
    g.password = local.unified_password;
    g.app_name = local.app_name;
    g.is_debug = local.is_debug;
    // Optional switches missing from the configuration count as off.
    g.audio = local.audio.value_or(false);
    g.dump = local.media_dump.value_or(false);
    g.stream_timeout_ms = config::media_timeout_ms(local);
    g.rtmp = config::rtmp_target(local);
    g.port_range = config::media_port_range(local.media.port_range);
    return g;
}

// Returns a copy, so a caller that keeps it does not see a configuration loaded afterwards.
std::optional<Gateway> gateway_settings() {
    const auto* conf = config::GB28181_CONF.get();
    if (!conf) return std::nullopt;
    return gateway_of(conf->local);
}

std::expected<void, std::string> send_datagram(std::string_view bytes, std::string_view target) {
    return send_datagram_on(common::GB28181_UDP_SOCKET(), bytes, target);
}

std::expected<void, std::string> send_datagram_on(common::SocketSlot& slot, std::string_view bytes,
                                                  std::string_view target) {
    auto socket = slot.get();
    if (!socket || !socket->valid()) return std::unexpected(std::string("get udp socket fail"));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!to_sockaddr(target, ss, len)) return std::unexpected(std::string("Invalid argument"));
    // MSG_DONTWAIT keeps a full send buffer from blocking the caller: the call fails at once and
    // the datagram is not queued for later.
    const auto n = ::sendto(socket->fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&ss), len);
    if (n < 0) return std::unexpected(std::system_category().message(errno));
    return {};
}

std::expected<void, std::string> send(std::string_view message, std::string_view target, std::string_view local,
                                      bool is_debug) {
    // Tested before the debug line, so a message is not logged as sent when there is no socket to
    // send it on.
    if (!common::GB28181_UDP_SOCKET().get()) return std::unexpected(std::string("get udp socket fail"));
    if (is_debug) ZLOG_INFO("send udp message : {} ------> {}\n\n{}", local, target, message);
    if (auto sent = send_datagram(message, target); !sent) {
        ZLOG_WARN("meet error when send udp message to {}, error message : {}", target, sent.error());
        // The system's reason goes to the log above; the caller gets only this general text.
        return std::unexpected(std::string("send udp message fail"));
    }
    return {};
}

}  // namespace zeri::gb28181::down
