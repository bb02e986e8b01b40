// Start-up: the settings derived from conf/server.json and conf/engine.json.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace zeri::startup {

// A start-up failure that ends the process: its message, and where it goes.
struct Fatal {
    std::string message;
    bool printed = true;
    bool logged = true;
};

struct ServerConfig {
    std::string log_level = "info";
    std::string engine_root;
    std::string config_bind, config_root, cs_white;
    std::string rest_bind, rest_root, rs_white, rs_black;
    std::string web_bind, web_auth;
    bool tls = false;
    std::string cert_file, key_file;
    std::optional<std::string> session_key_hex;
};

// Says a start-up line: printed to standard output and logged at information level.
using Announce = std::function<void(const std::string&)>;

// Steps 1 (level) and 2 of the start-up from the parsed conf/server.json. Announces each
// "attempt bind addr" line as it goes; the first fatal condition ends the derivation.
std::expected<ServerConfig, Fatal> derive_server_config(const boost::json::value& doc, const Announce& announce);

struct VodAddress {
    std::string address;  // host ":" [port]
    bool has_port = false;
};

// The event port and the video-on-demand address from the parsed conf/engine.json; warnings
// for a bad vod port go through `warn` (printed and logged at warning level).
std::uint64_t event_port(const boost::json::value& engine);
VodAddress vod_address(const boost::json::value& engine, const Announce& warn);

}  // namespace zeri::startup
