/*
 * Turns the parsed server and engine configuration into bind addresses, root URLs and access
 * settings, without opening a socket. The config, rest and web sections go in that order through
 * one routine that differs only in its key and messages. The first fatal condition is returned to
 * the caller rather than ending the process here, so lines announced for earlier sections have
 * already gone out by then. The video-on-demand address is more lenient: a bad port there only
 * brings a warning.
 */
#include "startup/startup.h"

#include "core/values.h"

namespace zeri::startup {

namespace {

std::string host_for_url(const std::string& host) { return host == "0.0.0.0" ? std::string("127.0.0.1") : host; }

// What sets one listening section apart: its key in the document and its texts.
struct Section {
    const char* key;
    const char* port_message;
    const char* missing_message;
    const char* attempt_text;
};

constexpr Section kConfig{"config_server", "the port of config server is invalid, exit!",
                          "the setting of configer server is missing, exit!", "config server attempt bind addr :"};
constexpr Section kRest{"rest_server", "the port of rest server is invalid, exit!",
                        "the setting of rest server is missing, exit!", "rest server attempt bind addr :"};
constexpr Section kWeb{"web_server", "the port of web server is invalid, exit!",
                       "the setting of web server is missing, exit!", "web server attempt bind addr :"};

struct Listen {
    std::string bind;
    std::string root;
};

std::expected<Listen, Fatal> listen_of(const boost::json::value& doc, const Section& s, const Announce& announce) {
    Listen out;
    if (auto host = core::text_at(doc, {s.key, "host"})) {
        out.bind = *host + ":";
        out.root = "http://" + host_for_url(*host) + ":";
    }
    if (auto port = core::number_at(doc, {s.key, "port"})) {
        // Port 0 is refused, since binding to it would let the system pick an arbitrary port.
        if (*port == 0) return std::unexpected(Fatal{s.port_message});
        out.bind += std::to_string(*port);
        out.root += std::to_string(*port) + "/";
    }
    // Empty only when neither host nor port was found, as a host adds at least its colon.
    if (out.bind.empty()) return std::unexpected(Fatal{s.missing_message});
    announce(s.attempt_text + out.bind);
    return out;
}

}  // namespace

std::expected<ServerConfig, Fatal> derive_server_config(const boost::json::value& doc, const Announce& announce) {
    ServerConfig cfg;
    if (auto level = core::text_at(doc, {"log_level"})) cfg.log_level = *level;

    // engine_server: no bind address, only the root URL, whatever it ends up holding
    if (auto host = core::text_at(doc, {"engine_server", "host"})) {
        if (host->empty()) return std::unexpected(Fatal{"the setting of engine server is missing, exit!"});
        cfg.engine_root = "http://" + host_for_url(*host) + ":";
    }
    if (auto port = core::number_at(doc, {"engine_server", "port"})) {
        if (*port == 0) return std::unexpected(Fatal{"the port of engine server is invalid, exit!"});
        cfg.engine_root += std::to_string(*port) + "/";
    }

    auto config = listen_of(doc, kConfig, announce);
    if (!config) return std::unexpected(config.error());
    cfg.config_bind = config->bind;
    cfg.config_root = config->root;
    cfg.cs_white = core::text_at(doc, {"config_server", "white_ip_list"}).value_or("");

    auto rest = listen_of(doc, kRest, announce);
    if (!rest) return std::unexpected(rest.error());
    cfg.rest_bind = rest->bind;
    cfg.rest_root = rest->root;
    cfg.rs_white = core::text_at(doc, {"rest_server", "white_ip_list"}).value_or("");
    cfg.rs_black = core::text_at(doc, {"rest_server", "black_ip_list"}).value_or("");

    auto web = listen_of(doc, kWeb, announce);
    if (!web) return std::unexpected(web.error());
    cfg.web_bind = web->bind;
    cfg.web_auth = core::text_at(doc, {"web_server", "auth"}).value_or("");
    const auto* ssl = core::at_path(doc, {"web_server", "ssl"});
    if (ssl && ssl->is_object()) {
        // Without a boolean enable the certificate paths are not read and TLS stays off; with
        // false they are still stored.
        if (auto enable = core::bool_at(*ssl, {"enable"})) {
            cfg.tls = *enable;
            cfg.cert_file = core::text_at(*ssl, {"cert_file"}).value_or("");
            cfg.key_file = core::text_at(*ssl, {"cert_key_file"}).value_or("");
        }
    }
    // Kept optional, unlike the settings above, so the caller can tell an absent key from an empty
    // one.
    cfg.session_key_hex = core::text_at(doc, {"web_server", "session_key"});
    return cfg;
}

// 7002 stands in only for a port that cannot be read; a configured 0 is passed on.
std::uint64_t event_port(const boost::json::value& engine) {
    return core::number_at(engine, {"logger", "udp", "port"}).value_or(7002);
}

VodAddress vod_address(const boost::json::value& engine, const Announce& warn) {
    VodAddress out;
    auto host = core::text_at(engine, {"servers", "vod", "host"});
    // A missing or empty host falls back to all interfaces, without a warning.
    out.address = (host && !host->empty() ? *host : std::string("0.0.0.0")) + ":";
    auto port = core::number_at(engine, {"servers", "vod", "port"});
    if (port && *port > 0) {
        out.address += std::to_string(*port);
        out.has_port = true;
    } else if (port) {
        warn("the tcp port of the vod server is invalid, skip!");
    } else {
        warn("the tcp port of the vod server is missing, skip it!");
    }
    return out;
}

}  // namespace zeri::startup
