/*
 * Works out which address a request counts as coming from and whether the white and black lists
 * admit it. client_address starts from the connection's peer and takes a forwarded address instead
 * only if the peer is loopback or the engine host, which engine_host_of cuts from the root URL. A
 * handler passes the result to check_remote_ip with lists made by split_list. Addresses are
 * compared as text, so the form ip_text gives them matters.
 */
#include "hls/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "util/ascii.h"
#include "util/text.h"

namespace zeri::hls {

std::vector<std::string> split_list(std::optional<std::string> text) {
    std::vector<std::string> out;
    // An unset list must stay empty: a white list with even one blank entry counts as set in
    // check_remote_ip.
    if (!text || text->empty()) return out;
    for (auto piece : util::split(*text, ',')) out.emplace_back(piece);
    return out;
}

namespace {

bool entry_matches_addr(std::string_view entry, std::string_view addr) {
    if (entry == addr) return true;
    const auto e = util::split(entry, '.');
    if (e.size() != 4) return false;
    const auto a = util::split(addr, '.');
    for (std::size_t i = 0; i < 4; ++i) {
        if (e[i] != "*") continue;
        // The address with its part i as "*"; an address without a part i matches nothing here.
        if (a.size() <= i) continue;
        std::string starred;
        starred.reserve(addr.size() + 1);
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (k > 0) starred.push_back('.');
            starred.append(k == i ? std::string_view("*") : a[k]);
        }
        if (starred == entry) return true;
    }
    return false;
}

bool any_matches(const std::vector<std::string>& list, std::string_view addr) {
    for (const auto& entry : list)
        if (entry_matches_addr(entry, addr)) return true;
    return false;
}

// IPv4 text comes back as given, IPv6 in the short form of inet_ntop, so "0:0:0:0:0:0:0:1" equals
// a peer written "::1". Names give nullopt.
std::optional<std::string> ip_text(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return s;
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out)) return std::string(out);
    return std::nullopt;
}

bool is_loopback(std::string_view addr) {
    std::string s(addr);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(buf, kLoop, 16) == 0;
    }
    return false;
}

// The first "for" value of a Forwarded header, without quotes or port.
std::optional<std::string_view> forwarded_for(std::string_view header) {
    for (auto element : util::split(header, ',')) {
        for (auto pair : util::split(element, ';')) {
            pair = util::trim(pair);
            if (pair.size() < 4 || !(pair[0] == 'f' || pair[0] == 'F') || !(pair[1] == 'o' || pair[1] == 'O') ||
                !(pair[2] == 'r' || pair[2] == 'R') || pair[3] != '=')
                continue;
            auto value = pair.substr(4);
            // Quotes go first, as the brackets of an IPv6 value lie inside them:
            // "[2001:db8::1]:4711" in quotes ends as 2001:db8::1.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (!value.empty() && value.front() == '[') {
                const auto close = value.find(']');
                return close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
            }
            // One ":" is a port after an IPv4 address or a name; more is an IPv6 address.
            if (const auto colon = value.find(':'); colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
                value = value.substr(0, colon);
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

bool check_remote_ip(std::string_view addr, const std::vector<std::string>& white, const std::vector<std::string>& black) {
    // A set white list decides alone: an address on both lists is admitted.
    if (!white.empty()) return any_matches(white, addr);
    if (!black.empty()) return !any_matches(black, addr);
    return true;
}

std::string engine_host_of(std::string_view root_url) {
    auto rest = root_url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // Brackets come before the search for the last ":", which would otherwise cut inside an IPv6
    // address.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return std::string(close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.rfind(':')));
}

std::string client_address(const net::Request& req, std::string_view engine_host) {
    const std::string& peer = req.remote_addr;
    const bool trusted = is_loopback(peer) || (!engine_host.empty() && (peer == engine_host || ip_text(engine_host) == peer));
    if (!trusted) return peer;
    std::optional<std::string_view> forwarded;
    if (auto header = req.headers.get("Forwarded")) forwarded = forwarded_for(*header);
    // An empty "for=" still counts as found, so X-Forwarded-For is not tried and the peer stands.
    if (!forwarded) {
        if (auto header = req.headers.get("X-Forwarded-For")) forwarded = util::trim(util::split(*header, ',').front());
    }
    if (!forwarded) return peer;
    auto ip = ip_text(*forwarded);
    if (!ip || *ip == peer || *ip == "127.0.0.1") return peer;
    return std::move(*ip);
}

}  // namespace zeri::hls
