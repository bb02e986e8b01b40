// SIP messages as the gateway and the cascade read and write them: a strict reader of one
// datagram, the typed header readers they need, and a writer that keeps the header order it is given.
// Pure: text in, a value or an error text out.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeri::gb28181::common {

struct SipHeader {
    std::string name;
    std::string value;
};

struct SipMessage {
    bool is_request = true;
    std::string method;  // request
    std::string uri;     // request
    int status = 0;      // response
    std::string reason;  // response
    std::vector<SipHeader> headers;
    std::string body;

    // First header of that name (case-insensitive; compact forms count as their long names).
    const std::string* header(std::string_view name) const;
    void add(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
    // Start line, headers in order, blank line, body; CRLF line ends. Content-Length is whatever
    // the builder put in.
    std::string to_string() const;
};

// One SIP message. The start line and header section must be ASCII text with CRLF (or LF) line
// ends; a Content-Length longer than the body, an unreadable one or a second one fails; bytes
// past the Content-Length are dropped.
std::expected<SipMessage, std::string> parse_sip(std::string_view text);

// "missing header <name>": the error of a header an operation needs.
std::string missing_header(std::string_view name);

struct SipParam {
    std::string name;
    std::optional<std::string> value;
};
using SipParams = std::vector<SipParam>;
const SipParam* find_param(const SipParams& params, std::string_view name);

// sip:user@host:port;params (or sips:).
struct SipUri {
    std::string scheme;
    std::string user;  // empty when there is none
    std::string host;  // IPv6 without brackets
    std::optional<std::uint16_t> port;
    std::string rest;  // ";params?headers" as written
};
std::expected<SipUri, std::string> parse_sip_uri(std::string_view text);

// [display] <uri>;params or uri;params.
struct NameAddr {
    std::string display;  // as written, quotes kept
    std::string uri;
    SipParams params;
    std::string to_string() const;  // display <uri>;name=value...
};
std::expected<NameAddr, std::string> parse_name_addr(std::string_view text);

// SIP/2.0/UDP host[:port];params.
struct SipVia {
    std::string protocol;  // "SIP/2.0/UDP"
    std::string host;      // IPv6 without brackets
    std::optional<std::uint16_t> port;
    std::string sent_by;   // host[:port] as written
    SipParams params;
};
std::expected<SipVia, std::string> parse_via(std::string_view text);

struct SipCSeq {
    std::uint32_t number = 0;
    std::string method;
};
std::expected<SipCSeq, std::string> parse_cseq(std::string_view text);

// Digest k=v, k="v", ...: names lower-cased, quotes removed; a repeated name fails.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_digest_params(std::string_view text);

// An IPv4 or IPv6 literal, as a Via sent-by writes it ("[::1]" for IPv6); none for anything else.
std::optional<std::string> ip_literal_host(std::string_view host);

// The Via of a request the gateway starts: "SIP/2.0/UDP host:port;rport;branch=<branch>".
std::expected<std::string, std::string> make_via(std::string_view host, std::uint16_t port, std::string_view branch);

}  // namespace zeri::gb28181::common
