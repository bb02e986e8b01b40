/*
 * Works out which address a request counts as and whether the lists admit it, and takes apart the
 * paths, queries and segment names of playback urls. The address functions form a chain:
 * engine_host_of() gives the host that client_address() compares the peer with, and
 * check_remote_ip() matches an address against lists as split_list() makes them. Nothing is kept
 * between calls. recorded_file_of() and session_id_of() return views into their argument, which
 * must outlive the result.
 */
#include "hls/util.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "util/ascii.h"
#include "util/mask_url.h"
#include "util/text.h"

namespace zeri::hls {


// The caller keeps `to` within parts.size(); from >= to gives an empty string. Parts a, b, c with
// from 1 and to 3 give "b/c".
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

std::vector<std::string> split_list(std::optional<std::string> text) {
    std::vector<std::string> out;
    if (!text || text->empty()) return out;
    // The pieces point into `text`, which ends with this call, so each is copied into a string of
    // its own.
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

// Gives an address one spelling so that texts can be compared: IPv6 is parsed and printed again,
// turning "2001:DB8:0::1" into "2001:db8::1", while valid IPv4 text is returned unchanged. A host
// name gives nullopt.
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
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (!value.empty() && value.front() == '[') {
                const auto close = value.find(']');
                // A quoted "[2001:db8::1]:4711" has lost its quotes by now and yields 2001:db8::1;
                // cutting at the bracket also drops the port.
                return close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
            }
            // One ":" is a port after an IPv4 address or a name; more is an IPv6 address.
            if (const auto colon = value.find(':'); colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
                value = value.substr(0, colon);
            // An empty value is returned too, and client_address() then falls back to the peer
            // without looking at X-Forwarded-For.
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

bool check_remote_ip(std::string_view addr, const std::vector<std::string>& white, const std::vector<std::string>& black) {
    if (!white.empty()) return any_matches(white, addr);
    if (!black.empty()) return !any_matches(black, addr);
    return true;
}

std::string engine_host_of(std::string_view root_url) {
    auto rest = root_url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return std::string(close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.rfind(':')));
}

std::string client_address(const net::Request& req, std::string_view engine_host) {
    const std::string& peer = req.remote_addr;
    // The engine host is also compared in its normalised form, because the url may spell an IPv6
    // address differently from the peer text.
    const bool trusted = is_loopback(peer) || (!engine_host.empty() && (peer == engine_host || ip_text(engine_host) == peer));
    if (!trusted) return peer;
    std::optional<std::string_view> forwarded;
    if (auto header = req.headers.get("Forwarded")) forwarded = forwarded_for(*header);
    if (!forwarded) {
        if (auto header = req.headers.get("X-Forwarded-For")) forwarded = util::trim(util::split(*header, ',').front());
    }
    if (!forwarded) return peer;
    auto ip = ip_text(*forwarded);
    if (!ip || *ip == peer || *ip == "127.0.0.1") return peer;
    return std::move(*ip);
}

bool is_safe_part(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
}

// An empty list passes, so a caller that needs at least one part has to check for that itself.
bool all_safe_parts(const std::vector<std::string_view>& parts) {
    for (auto p : parts)
        if (!is_safe_part(p)) return false;
    return true;
}

std::string masked_sid(std::string_view sid) {
    return std::string(sid.substr(0, 4)) + std::string(util::kMaskedValue);
}

std::string masked(std::string_view url) {
    const auto q = url.find('?');
    std::string out(url.substr(0, q == std::string_view::npos ? url.size() : q + 1));
    // Masking starts only behind a "?": a bare query has to be passed with one in front, or it
    // comes back as it is.
    if (q == std::string_view::npos) return out;
    bool first = true;
    for (auto piece : util::split(url.substr(q + 1), '&')) {
        if (!first) out.push_back('&');
        first = false;
        const auto eq = piece.find('=');
        const auto key = piece.substr(0, eq);
        if (eq == std::string_view::npos) {
            out.append(piece);
        } else if (key == "sid") {
            out.append(piece.substr(0, eq + 1)).append(masked_sid(piece.substr(eq + 1)));
        } else if (key == "dararSecurityToken" || util::is_secret_key(key)) {
            out.append(piece.substr(0, eq + 1)).append(util::kMaskedValue);
        } else {
            out.append(piece);
        }
    }
    return out;
}

namespace {
template <class F>
std::string shortest_fixed(F v) {
    // The tiniest doubles take some 330 characters in fixed form and the largest 309 digits, so
    // 512 is enough.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace

// Each width has its own overload: 0.1f gives "0.1", but widened to double first it would give
// "0.10000000149011612".
std::string number_text(float v) { return shortest_fixed(v); }
std::string number_text(double v) { return shortest_fixed(v); }

std::optional<std::uint16_t> segment_number(std::string_view name) {
    while (name.ends_with(".ts")) name.remove_suffix(3);
    while (name.starts_with("media_")) name.remove_prefix(6);
    // from_chars() accepts no "+", so one is taken off here; a second one makes the parse fail.
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // Trailing characters and values above 65535 are refused: "media_12.ts" gives 12, but
    // "media_12x.ts" and "media_65536.ts" give nullopt.
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

std::optional<std::string_view> recorded_file_of(std::string_view path, std::string_view app_name,
                                                 std::string_view stream_name) {
    constexpr std::string_view kRoot = "/darar_nvr/";
    // Read piece by piece: the path may end anywhere, even inside the prefix.
    std::string_view rest = path;
    // The lone "/" pieces make the names match whole, so app "live" does not accept
    // "/darar_nvr/live2/". With stream "cam1", "/darar_nvr/live/cam1/day/a.ts" gives "day/a.ts".
    for (auto piece : {kRoot, app_name, std::string_view("/"), stream_name, std::string_view("/")}) {
        if (!rest.starts_with(piece)) return std::nullopt;
        rest.remove_prefix(piece.size());
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

std::string_view session_id_of(std::string_view query) {
    for (auto piece : util::split(query, '&')) {
        if (!piece.starts_with("sid=")) continue;
        while (piece.starts_with("sid=")) piece.remove_prefix(4);
        // The first match ends the search even when its value is empty: "sid=&sid=x" gives "",
        // while "a=1&sid=sid=y" gives "y".
        return piece;
    }
    return {};
}

}  // namespace zeri::hls
