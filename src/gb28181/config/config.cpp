/*
 * Turns two files on disk into the gateway's settings and its device list, and derives addresses,
 * ports and defaults from those settings. read() takes the text through a UTF-8 check, the JSON
 * reader and a check for zero periods, and returns the result without storing it, while
 * load_device_list() fills the shared list directly. Both log a problem and return instead of
 * passing an error on. The helpers at the end work from their arguments alone.
 */
#include "gb28181/config/config.h"

#include <charconv>
#include <system_error>

#include "core/json.h"
#include "gb28181/common/registry.h"
#include "logger/log.h"
#include "util/files.h"
#include "util/utf8.h"

ZERI_JSON_DESCRIBE(zeri::gb28181::config::SipServer, host, port, external_host, external_port);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::MediaServer, host, external_host, port_range, sort_rtp_packet,
                   stream_timeout, packet_dump);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::RtmpTarget, host, port, connect_timeout, reconnect_interval);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::LocalConfig, enable, audio, ondemand, is_debug, app_name, sip, media,
                   server_id, domain_id, unified_password, update_channel_interval, rtmp, media_dump);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::SipPeer, host, port);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::SuperConfig, sip, server_id, domain_id, unified_password);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::LocalBindConfig, sip);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::CascadeConfig, enable, is_debug, superior, local, device_expir_time,
                   keep_alive_interval, regist_retry_interval);
ZERI_JSON_DESCRIBE(zeri::gb28181::config::GB28181Config, local, cascade);

namespace zeri::gb28181::config {
ZLOG_FILE_TARGET()

namespace {

constexpr std::uint16_t kFirstMediaPort = 6970;
constexpr std::uint16_t kLastMediaPort = 19999;

// The file's text, none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = util::read_file_text(path);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// Periods and time-outs of 0 would spin a timer or end every media receiver at once.
bool has_usable_periods(const GB28181Config& conf) {
    if (conf.local.update_channel_interval == 0) return false;
    // A time-out that is absent passes, since media_timeout_ms() then supplies 4000; only a
    // written 0 is refused.
    if (conf.local.media.stream_timeout && *conf.local.media.stream_timeout == 0) return false;
    // The cascade's periods are checked whenever the section is present, even with `enable` false,
    // so a 0 there rejects the whole file.
    if (conf.cascade && (conf.cascade->keep_alive_interval == 0 || conf.cascade->regist_retry_interval == 0))
        return false;
    return true;
}

// The whole text must be one decimal number that fits 16 bits: "10000" gives 10000, while "",
// "10000x" (characters left over) and "70000" (out of range) give none. 0 is accepted.
std::optional<std::uint16_t> port_of(std::string_view text) {
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return port;
}

}  // namespace

std::optional<GB28181Config> read(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        ZLOG_WARN("the config file for GB28181 is missing");
        return std::nullopt;
    }
    auto text = read_text(path);
    if (!text) {
        ZLOG_WARN("meet exception when read setting of GB28181");
        return std::nullopt;
    }
    auto conf = json::read_record<GB28181Config>(*text);
    if (!conf || !has_usable_periods(*conf)) {
        ZLOG_WARN("meet exception when try to parse the config file of GB28181");
        return std::nullopt;
    }
    return std::move(*conf);
}

void load_device_list(const std::filesystem::path& path) {
    std::error_code ec;
    // With `ec` passed, a failed lookup does not throw; it counts as a file that is not there and
    // is skipped the same way.
    if (!std::filesystem::exists(path, ec)) {
        ZLOG_INFO("The GB28181 device file is not exist,skip it");
        return;
    }
    auto text = read_text(path);
    if (!text) {
        ZLOG_WARN("meet exception when try to read gb28181 device info from the file : {}", path.string());
        return;
    }
    if (text->empty()) {
        ZLOG_INFO("Can not find any GB28181 device from the file : {}", path.string());
        return;
    }
    auto devices = common::read_device_file_text(*text);
    if (!devices) {
        ZLOG_WARN("meet exception when try to parse the gb28181 device info file");
        return;
    }
    // The list is first touched here, after the whole file has been parsed, so each earlier return
    // leaves it as it was.
    auto& list = common::GB28181_DEVICE_LIST();
    if (const auto left_out = list.put_all(std::move(*devices)); left_out > 0)
        ZLOG_WARN("the gb28181 device info file holds more devices than the gateway may, {} of them are left out", left_out);
    ZLOG_INFO("count of device : {}", list.size());
}

std::string advertised_sip_address(const LocalConfig& local) {
    const auto& sip = local.sip;
    // Host and port fall back separately: with an empty external host and external port 5070, the
    // result is the local host with port 5070.
    const std::string& host = sip.external_host && !sip.external_host->empty() ? *sip.external_host : sip.host;
    const std::uint16_t port = sip.external_port && *sip.external_port != 0 ? *sip.external_port : sip.port;
    return fmt::format("{}:{}", host, port);
}

std::string announced_media_host(const LocalConfig& local) {
    const auto& media = local.media;
    return media.external_host && !media.external_host->empty() ? *media.external_host : media.host;
}

std::pair<std::uint16_t, std::uint16_t> media_port_range(std::string_view port_range) {
    // Each part falls back by itself: "10000_x" gives 10000 and 19999, "_15000" gives 6970 and
    // 15000. Without a '_' nothing is parsed, so "30000" gives 6970 and 19999. A '_' at the very
    // end is fine, as substr() at the text's length is empty, not an error.
    const auto sep = port_range.find('_');
    if (sep == std::string_view::npos) return {kFirstMediaPort, kLastMediaPort};
    return {port_of(port_range.substr(0, sep)).value_or(kFirstMediaPort),
            port_of(port_range.substr(sep + 1)).value_or(kLastMediaPort)};
}

RtmpTarget rtmp_target(const LocalConfig& local) {
    // A configured `rtmp` is taken whole; the defaults are not merged into it field by field.
    return local.rtmp ? *local.rtmp : RtmpTarget{"127.0.0.1", 1935, 2000, 2000};
}

}  // namespace zeri::gb28181::config
