// The address rule of the video-on-demand server: its white and black lists, and the client
// address the rule sees.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace zeri::hls {

// A list setting as the address rule takes it: split at every ",", nothing trimmed; an empty or
// missing text gives no entries.
std::vector<std::string> split_list(std::optional<std::string> text);

// A non-empty white list admits only addresses some entry matches; otherwise a black-listed
// address is refused. An entry matches its own text, or, with four dot-separated parts of which
// one is "*", an address that equals it once that part of the address is replaced by "*".
bool check_remote_ip(std::string_view addr, const std::vector<std::string>& white, const std::vector<std::string>& black);

// The address the rules see. A forwarded address (first "for" of Forwarded, else first entry of
// X-Forwarded-For) stands in for the peer only when the peer is a proxy we trust (loopback, or
// `engine_host`), the value is an IP address other than the peer's and not "127.0.0.1".
std::string client_address(const net::Request& req, std::string_view engine_host);

// The host of the engine's root URL "http://host:port/"; empty when unset.
std::string engine_host_of(std::string_view root_url);

}  // namespace zeri::hls
