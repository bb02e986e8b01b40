// conf/gb28181.json: the gateway towards devices (`local`) and the cascade (`cascade`).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/write_once.h"

namespace zeri::gb28181::config {

struct SipServer {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> external_host;
    std::optional<std::uint16_t> external_port;
};

struct MediaServer {
    std::string host;
    std::optional<std::string> external_host;
    std::string port_range;
    std::optional<bool> sort_rtp_packet;
    std::optional<std::uint64_t> stream_timeout;
    bool packet_dump = false;
};

struct RtmpTarget {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t connect_timeout = 0;
    std::uint64_t reconnect_interval = 0;
};

struct LocalConfig {
    bool enable = false;
    std::optional<bool> audio;
    std::optional<bool> ondemand;
    bool is_debug = false;
    std::string app_name;
    SipServer sip;
    MediaServer media;
    std::string server_id;
    std::string domain_id;
    std::string unified_password;
    std::uint32_t update_channel_interval = 0;
    std::optional<RtmpTarget> rtmp;
    std::optional<bool> media_dump;
};

struct SipPeer {
    std::string host;
    std::uint16_t port = 0;
};

struct SuperConfig {
    SipPeer sip;
    std::string server_id;
    std::string domain_id;
    std::string unified_password;
};

struct LocalBindConfig {
    SipPeer sip;
};

struct CascadeConfig {
    bool enable = false;
    bool is_debug = false;
    SuperConfig superior;
    LocalBindConfig local;
    std::uint32_t device_expir_time = 0;
    std::uint32_t keep_alive_interval = 0;
    std::uint32_t regist_retry_interval = 0;
};

struct GB28181Config {
    LocalConfig local;
    std::optional<CascadeConfig> cascade;
};

// Reads conf/gb28181.json (or `path`); nullopt after one warning when it is missing,
// unreadable or invalid. A timer period or media time-out of 0 makes the file invalid.
std::optional<GB28181Config> read(const std::filesystem::path& path = "conf/gb28181.json");

inline ::zeri::common::WriteOnce<GB28181Config> GB28181_CONF;

// Loads the device registry file (device/gbdevice.txt) into GB28181_DEVICE_LIST, a later
// device with the same id replacing the earlier; a missing or broken file loads nothing.
void load_device_list(const std::filesystem::path& path = "device/gbdevice.txt");

// Values derived from the settings.
// host:port announced in SIP messages (external address when set, not empty, not 0).
std::string advertised_sip_address(const LocalConfig& local);
// The address announced in the SDP offer.
std::string announced_media_host(const LocalConfig& local);
// First and last port of `media`/`port_range` ("10000_20000"); 6970 and 19999 stand in for a bad part.
std::pair<std::uint16_t, std::uint16_t> media_port_range(std::string_view port_range);
// `rtmp`, or 127.0.0.1:1935 with 2000 ms and 2000 ms.
RtmpTarget rtmp_target(const LocalConfig& local);
// `media`/`stream_timeout`, or 4000 ms.
inline std::uint64_t media_timeout_ms(const LocalConfig& local) { return local.media.stream_timeout.value_or(4000); }

}  // namespace zeri::gb28181::config
