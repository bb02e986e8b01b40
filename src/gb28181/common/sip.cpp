/*
 * Turns the text of one SIP datagram into values and back into text. parse_sip cuts the input into
 * start line, headers and body and leaves the header values as plain text; parse_name_addr,
 * parse_via, parse_cseq and parse_digest_params each read one such value when handed it. They
 * share small helpers for trimming, token checks, numbers, host and port, and parameter lists, and
 * report bad input as an error text. Parsing works on views into the caller's text, but the
 * results own copies and so outlive it. No state is kept between calls.
 */
#include "gb28181/common/sip.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace zeri::gb28181::common {

namespace {

// Bounds the headers stored for one message; folded lines join the header before them and do not
// count.
constexpr std::size_t kMaxHeaders = 256;

// Folds ASCII letters only and compares other bytes exactly, so the result does not depend on the
// process locale.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result is a view into the argument's storage, valid as long as that is. Blank input gives an
// empty view; CR and LF are not stripped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so callers need no separate check for a missing name or method.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Printable ASCII and tabs only: the header section is never anything else.
bool is_header_text(std::string_view s) {
    // Also refuses a stray CR inside a line, as parse_sip strips just the one before the LF.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
    return true;
}

// Expands a one-letter compact header name and returns any other name unchanged, so both spellings
// of a header compare equal afterwards.
std::string_view long_name(std::string_view name) {
    if (name.size() != 1) return name;
    // Setting bit 0x20 lower-cases an ASCII letter: 'I' (0x49) becomes 'i' (0x69).
    switch (name[0] | 0x20) {
        case 'i': return "Call-ID";
        case 'm': return "Contact";
        case 'f': return "From";
        case 't': return "To";
        case 'v': return "Via";
        case 'l': return "Content-Length";
        case 'c': return "Content-Type";
        case 'e': return "Content-Encoding";
        case 's': return "Subject";
        case 'k': return "Supported";
        default: return name;
    }
}

// Reads the whole of `s` as a decimal number of type T, or gives nothing; blanks and a leading '+'
// are refused.
template <class T>
std::optional<T> decimal(std::string_view s) {
    // Ten digits hold the largest 32-bit value, 4294967295. A longer text fails even if it is
    // merely zero-padded.
    if (s.empty() || s.size() > 10) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit, so the end check is what refuses "50a". A value too
    // large for T, such as 65536 for a port, shows up in ec.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits "a;b=c;d" after the part before the first ';' into parameters.
std::expected<SipParams, std::string> parse_params(std::string_view s) {
    // For ";rport;branch=x" this yields rport without a value and branch with "x". Order, repeats
    // and the case of names are kept, as are the quotes around a value.
    SipParams params;
    while (!s.empty()) {
        // Matters on the first pass only: later the scan below has stopped either at a ';' or at
        // the end.
        if (s.front() != ';') return std::unexpected(std::string("bad parameter list"));
        s.remove_prefix(1);
        std::size_t end = 0;
        bool quoted = false;
        // A ';' inside quotes belongs to the value. The escape step keeps \" from being taken as
        // the closing quote.
        while (end < s.size() && (quoted || s[end] != ';')) {
            if (s[end] == '"') quoted = !quoted;
            else if (quoted && s[end] == '\\' && end + 1 < s.size()) ++end;
            ++end;
        }
        if (quoted) return std::unexpected(std::string("unterminated quoted parameter"));
        std::string_view one = trim(s.substr(0, end));
        s.remove_prefix(end);
        const auto eq = one.find('=');
        const auto name = trim(one.substr(0, eq));
        // An empty name fails too, so ";;" and a trailing ';' are errors.
        if (!is_token(name)) return std::unexpected(std::string("bad parameter name"));
        // No '=' leaves the value unset, while "a=" stores an empty string; render_params relies
        // on the difference to write each back as it came.
        if (eq == std::string_view::npos) params.push_back({std::string(name), std::nullopt});
        else params.push_back({std::string(name), std::string(trim(one.substr(eq + 1)))});
    }
    return params;
}

// host[:port], IPv6 in brackets.
std::expected<std::pair<std::string, std::optional<std::uint16_t>>, std::string> parse_hostport(std::string_view s) {
    std::string_view host, port;
    // Brackets set an IPv6 address apart from the port: "[::1]:5060" gives host "::1" and port
    // 5060. Without them the first ':' starts the port, so a bare "::1" has an empty host and
    // fails.
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("bad host"));
        host = s.substr(1, close - 1);
        auto after = s.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("bad host"));
            port = after.substr(1);
            // A ':' with nothing after it must fail here, because an empty `port` further down
            // means that no port was given.
            if (port.empty()) return std::unexpected(std::string("bad port"));
        }
        in6_addr a6{};
        // inet_pton needs a terminated string, which a view does not promise, hence the copy.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::unexpected(std::string("bad host"));
    } else {
        const auto colon = s.find(':');
        host = s.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = s.substr(colon + 1);
            if (port.empty()) return std::unexpected(std::string("bad port"));
        }
        for (char c : host)
            if (!is_token_char(c)) return std::unexpected(std::string("bad host"));
    }
    if (host.empty()) return std::unexpected(std::string("bad host"));
    std::optional<std::uint16_t> p;
    if (!port.empty()) {
        p = decimal<std::uint16_t>(port);
        if (!p) return std::unexpected(std::string("bad port"));
    }
    return std::pair{std::string(host), p};
}

// Writes values as stored, without adding quotes or escapes; those read by parse_params still
// carry their own.
std::string render_params(const SipParams& params) {
    std::string out;
    for (const auto& p : params) {
        out += ';';
        out += p.name;
        if (p.value) {
            out += '=';
            out += *p.value;
        }
    }
    return out;
}

}  // namespace

// `name` must be the long form: stored names are expanded before the comparison, so asking for "i"
// does not find a Call-ID. The pointer leads into `headers` and does not survive a change to that
// vector.
const std::string* SipMessage::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequal(long_name(h.name), name)) return &h.value;
    return nullptr;
}

std::string SipMessage::to_string() const {
    std::string out;
    // Only a guess at the size of the head to save reallocations; a longer one still fits.
    out.reserve(256 + body.size());
    if (is_request) out += fmt::format("{} {} SIP/2.0\r\n", method, uri);
    else out += fmt::format("SIP/2.0 {} {}\r\n", status, reason);
    for (const auto& h : headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

std::string missing_header(std::string_view name) { return fmt::format("missing header {}", name); }

std::expected<SipMessage, std::string> parse_sip(std::string_view text) {
    // Finds where the head ends and where the body starts, whichever blank line comes first. For
    // "a\r\n\r\nb\n\n" the CRLF pair at 1 wins over the LF pair at 6, so the body starts at 5 and
    // its own blank line stays in it.
    const auto end_of_head = [&]() -> std::pair<std::size_t, std::size_t> {
        const auto crlf = text.find("\r\n\r\n");
        const auto lf = text.find("\n\n");
        if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) return {crlf, crlf + 4};
        if (lf != std::string_view::npos) return {lf, lf + 2};
        return {std::string_view::npos, std::string_view::npos};
    }();
    if (end_of_head.first == std::string_view::npos) return std::unexpected(std::string("no end of the header section"));
    std::string_view head = text.substr(0, end_of_head.first);
    std::string_view rest = text.substr(end_of_head.second);

    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto nl = head.find('\n');
        auto line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The head was cut before its final line end, so the last line has no LF. Without this
        // break, nl + 1 would wrap to 0 and the loop would never advance.
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    // Reached when the text starts with the blank line itself, which leaves an empty head.
    if (lines.empty()) return std::unexpected(std::string("empty message"));

    SipMessage msg;
    const std::string_view start = lines[0];
    if (!is_header_text(start)) return std::unexpected(std::string("bad start line"));
    // The version comes first in a response and last in a request, so this prefix tells them
    // apart.
    if (start.starts_with("SIP/2.0 ")) {
        msg.is_request = false;
        auto s = start.substr(8);
        const auto sp = s.find(' ');
        const auto code = s.substr(0, sp);
        if (code.size() != 3) return std::unexpected(std::string("bad status code"));
        auto status = decimal<int>(code);
        // decimal<int> accepts a minus sign, so the range check is also what refuses "-12".
        if (!status || *status < 100 || *status > 699) return std::unexpected(std::string("bad status code"));
        msg.status = *status;
        // The reason runs to the end of the line, spaces included; "SIP/2.0 200" without one is
        // accepted.
        msg.reason = sp == std::string_view::npos ? std::string() : std::string(s.substr(sp + 1));
    } else {
        const auto sp1 = start.find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
        // All that follows the second space must be the version, so a third space fails here. In
        // "OPTIONS sip:a SIP/2.0" the spaces are at 7 and 13, and the URI is the 5 characters from
        // 8.
        if (sp2 == std::string_view::npos || start.substr(sp2 + 1) != "SIP/2.0")
            return std::unexpected(std::string("bad request line"));
        const auto method = start.substr(0, sp1);
        const auto uri = start.substr(sp1 + 1, sp2 - sp1 - 1);
        if (!is_token(method) || uri.empty() || uri.find(' ') != std::string_view::npos)
            return std::unexpected(std::string("bad request line"));
        msg.method = std::string(method);
        msg.uri = std::string(uri);
    }

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (!is_header_text(line)) return std::unexpected(std::string("bad header line"));
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the header before it.
            if (msg.headers.empty()) return std::unexpected(std::string("bad header line"));
            // Folding collapses to one space: "Subject: a" followed by "   b" becomes "a b".
            auto& v = msg.headers.back().value;
            const auto more = trim(line);
            if (more.empty()) continue;
            if (!v.empty()) v += ' ';
            v += more;
            continue;
        }
        // The first ':' ends the name; later ones, as in a host:port, stay in the value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string("bad header line"));
        const auto name = trim(line.substr(0, colon));
        if (!is_token(name)) return std::unexpected(std::string("bad header name"));
        if (msg.headers.size() >= kMaxHeaders) return std::unexpected(std::string("too many headers"));
        msg.add(std::string(name), std::string(trim(line.substr(colon + 1))));
    }

    const std::string* length_text = nullptr;
    for (const auto& h : msg.headers) {
        // Compares expanded names, so an "l" header beside a "Content-Length" counts as a repeat.
        // Two lengths could disagree on where the body ends.
        if (!iequal(long_name(h.name), "Content-Length")) continue;
        if (length_text) return std::unexpected(std::string("repeated Content-Length"));
        length_text = &h.value;
    }
    // With no Content-Length the body is everything after the blank line.
    if (length_text) {
        auto length = decimal<std::uint32_t>(*length_text);
        if (!length) return std::unexpected(std::string("bad Content-Length"));
        // Must come before the cut, since substr would quietly return a shorter body. With 7 bytes
        // left, a length of 5 keeps the first 5 and a length of 9 fails.
        if (*length > rest.size()) return std::unexpected(std::string("body shorter than its Content-Length"));
        rest = rest.substr(0, *length);
    }
    msg.body = std::string(rest);
    return msg;
}

// Returns the first match, or null; the pointer leads into `params`.
const SipParam* find_param(const SipParams& params, std::string_view name) {
    for (const auto& p : params)
        if (iequal(p.name, name)) return &p;
    return nullptr;
}

std::expected<SipUri, std::string> parse_sip_uri(std::string_view text) {
    SipUri uri;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("bad uri"));
    uri.scheme = lower(text.substr(0, colon));
    if (uri.scheme != "sip" && uri.scheme != "sips") return std::unexpected(std::string("bad uri scheme"));
    auto s = text.substr(colon + 1);
    // Parameters and headers are split off first, so that an '@' or ':' in them is not taken for
    // part of the user or the port.
    const auto stop = s.find_first_of(";?");
    auto main = s.substr(0, stop);
    uri.rest = stop == std::string_view::npos ? std::string() : std::string(s.substr(stop));
    const auto at = main.rfind('@');
    if (at != std::string_view::npos) {
        auto user = main.substr(0, at);
        user = user.substr(0, user.find(':'));  // a password is never ours to keep
        uri.user = std::string(user);
        main = main.substr(at + 1);
    }
    auto hp = parse_hostport(main);
    if (!hp) return std::unexpected(std::move(hp.error()));
    uri.host = std::move(hp->first);
    uri.port = hp->second;
    return uri;
}

std::string NameAddr::to_string() const {
    std::string out;
    if (!display.empty()) {
        out += display;
        out += ' ';
    }
    // The brackets are written even if the input had none: they keep the URI's own parameters
    // apart from those of the header.
    out += '<';
    out += uri;
    out += '>';
    out += render_params(params);
    return out;
}

std::expected<NameAddr, std::string> parse_name_addr(std::string_view text) {
    NameAddr na;
    text = trim(text);
    std::string_view after;
    const auto lt = [&]() -> std::size_t {
        // '<' outside a quoted display name
        bool quoted = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '"') quoted = !quoted;
            else if (quoted && text[i] == '\\') ++i;
            else if (!quoted && text[i] == '<') return i;
        }
        return std::string_view::npos;
    }();
    if (lt != std::string_view::npos) {
        // Parameters inside the brackets stay with the URI: "<sip:a@h;lr>;tag=1" has uri
        // "sip:a@h;lr" and the single parameter tag.
        const auto gt = text.find('>', lt);
        if (gt == std::string_view::npos) return std::unexpected(std::string("bad name-addr"));
        na.display = std::string(trim(text.substr(0, lt)));
        na.uri = std::string(trim(text.substr(lt + 1, gt - lt - 1)));
        after = trim(text.substr(gt + 1));
    } else {
        // Without brackets the first ';' ends the URI, so in "sip:a@h;tag=1" the tag belongs to
        // the header.
        const auto semi = text.find(';');
        na.uri = std::string(trim(text.substr(0, semi)));
        after = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
    }
    // No URI holds a bare '<' or '>'; one that did would end early once written back in brackets.
    if (na.uri.find_first_of("<>") != std::string::npos || !parse_sip_uri(na.uri))
        return std::unexpected(std::string("bad name-addr uri"));
    // Text after the '>' that does not start with ';' fails in here.
    auto params = parse_params(after);
    if (!params) return std::unexpected(std::move(params.error()));
    na.params = std::move(*params);
    return na;
}

std::expected<SipVia, std::string> parse_via(std::string_view text) {
    text = trim(text);
    // Only the first value of a combined "a, b" header.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        else if (!quoted && text[i] == ',') {
            text = trim(text.substr(0, i));
            break;
        }
    }
    SipVia via;
    const auto sp = text.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::unexpected(std::string("bad via"));
    via.protocol = std::string(text.substr(0, sp));
    std::string compact;
    for (char c : via.protocol)
        if (c != ' ') compact += c;
    // "SIP/2.0/" is 8 characters, and something must follow it. The transport itself is not
    // checked, so "SIP/2.0/TCP" passes as well.
    if (!iequal(compact.substr(0, 8), "SIP/2.0/") || compact.size() <= 8) return std::unexpected(std::string("bad via"));
    auto s = trim(text.substr(sp));
    const auto semi = s.find(';');
    auto sent_by = trim(s.substr(0, semi));
    auto hp = parse_hostport(sent_by);
    if (!hp) return std::unexpected(std::move(hp.error()));
    via.host = std::move(hp->first);
    via.port = hp->second;
    // Keeps the port and IPv6 brackets, which `host` has lost.
    via.sent_by = std::string(sent_by);
    auto params = parse_params(semi == std::string_view::npos ? std::string_view() : s.substr(semi));
    if (!params) return std::unexpected(std::move(params.error()));
    via.params = std::move(*params);
    return via;
}

std::expected<SipCSeq, std::string> parse_cseq(std::string_view text) {
    text = trim(text);
    const auto sp = text.find_first_of(" \t");
    if (sp == std::string_view::npos) return std::unexpected(std::string("bad CSeq"));
    auto number = decimal<std::uint32_t>(text.substr(0, sp));
    const auto method = trim(text.substr(sp));
    // A blank is not a token character, so "20 INVITE x" fails, as does a number above 4294967295.
    if (!number || !is_token(method)) return std::unexpected(std::string("bad CSeq"));
    return SipCSeq{*number, std::string(method)};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_digest_params(std::string_view text) {
    text = trim(text);
    // The size test comes first because text[6] is read after it; the scheme name alone is
    // refused.
    if (text.size() < 7 || !iequal(text.substr(0, 6), "Digest") || (text[6] != ' ' && text[6] != '\t'))
        return std::unexpected(std::string("not a digest"));
    auto s = text.substr(7);
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        s = trim(s);
        if (s.empty()) break;
        const auto eq = s.find('=');
        if (eq == std::string_view::npos) return std::unexpected(std::string("bad digest parameter"));
        const auto name = trim(s.substr(0, eq));
        if (!is_token(name)) return std::unexpected(std::string("bad digest parameter"));
        s = trim(s.substr(eq + 1));
        std::string value;
        // In a quoted value a comma is plain text and a backslash yields the character after it,
        // so "a\"b" is stored as a"b.
        if (!s.empty() && s.front() == '"') {
            std::size_t i = 1;
            for (; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
            // The scan ran off the end without meeting the closing quote.
            if (i >= s.size()) return std::unexpected(std::string("unterminated digest value"));
            s.remove_prefix(i + 1);
        } else {
            const auto comma = s.find(',');
            value = std::string(trim(s.substr(0, comma)));
            // The comma is left in place, so both branches meet the same separator check below.
            s = comma == std::string_view::npos ? std::string_view() : s.substr(comma);
        }
        auto key = lower(name);
        // Keys are already lower-cased, so "Realm" and "realm" count as the same name.
        for (const auto& [k, v] : out)
            if (k == key) return std::unexpected(fmt::format("repeated digest parameter {}", key));
        out.emplace_back(std::move(key), std::move(value));
        s = trim(s);
        if (s.empty()) break;
        if (s.front() != ',') return std::unexpected(std::string("bad digest parameter list"));
        // A comma at the very end is accepted, since the next pass finds nothing left and stops.
        s.remove_prefix(1);
    }
    return out;
}

// Takes an IPv6 address without brackets; "[::1]" as input gives nothing, as does a host name.
std::optional<std::string> ip_literal_host(std::string_view host) {
    const std::string h(host);
    in_addr a4{};
    if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return h;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return "[" + h + "]";
    return std::nullopt;
}

std::expected<std::string, std::string> make_via(std::string_view host, std::uint16_t port, std::string_view branch) {
    auto h = ip_literal_host(host);
    if (!h) return std::unexpected(fmt::format("the sip host {} is not an ip address", host));
    // For host "::1", port 5060 and branch "b1" the result is "SIP/2.0/UDP
    // [::1]:5060;rport;branch=b1". The bare rport asks the peer to answer to the port the request
    // came from.
    return fmt::format("SIP/2.0/UDP {}:{};rport;branch={}", *h, port, branch);
}

}  // namespace zeri::gb28181::common
