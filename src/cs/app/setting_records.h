// Bodies of the six setting saves, the key writes each one makes, and input's save handler.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "cs/app/setting_engine.h"
#include "net/http.h"

namespace zeri::cs::app {

// gop and stream_timeout are required; an absent or null optional leaves its key as stored.
struct InputSetting {
    bool gop = false;
    std::uint32_t stream_timeout = 0;
    std::optional<bool> token_protect;
    std::optional<std::string> shared_key;
    std::optional<std::string> white_ip_list;
    std::optional<std::string> black_ip_list;
    std::optional<std::string> callback_url;
    std::optional<std::string> duplicate;
    std::optional<std::uint32_t> recv_buf_size;
    std::optional<std::uint32_t> connect_timeout;
    std::optional<std::uint32_t> reconnect_interval;
    std::optional<std::uint32_t> max_interval;
    std::optional<bool> connect_double_interval;
    std::optional<bool> ondemand;
    std::optional<std::string> bind_local_ip;
    std::optional<std::string> transport;
    std::optional<bool> video;
    std::optional<bool> audio;
    std::optional<std::string> multicast_interface;
    std::optional<std::string> origin_host;
    std::optional<std::uint32_t> origin_port;
};

// The `ingest` writes for a stored source_type, or nullopt when the save does not handle it.
std::optional<Writes> writes(const InputSetting& body, std::string_view source_type);

struct PlaybackSetting {
    bool cdn_origin = false;
    bool cross_domain = false;
    bool token_protect = false;
    bool fmp4_merge = false;
    std::uint32_t max_segment_duration = 0;
    std::string shared_key;
    std::string white_ip_list;
    std::string black_ip_list;
    std::string callback_url;
    bool protocol_rtmp = false;
    bool protocol_rtsp = false;
    bool protocol_flv = false;
    bool protocol_hls = false;
    bool protocol_webrtc = false;
};

Writes writes(const PlaybackSetting& body);

struct RecordSetting {
    std::string path;
    bool enable = false;
    bool fmp4 = false;
    std::uint32_t max_segment_duration = 0;
    std::uint32_t max_days = 0;
};

Writes writes(const RecordSetting& body);

struct NvrSetting {
    bool enable = false;
    std::uint32_t time_window = 0;
};

Writes writes(const NvrSetting& body);

struct Video {
    std::string codec;
};
struct Audio {
    std::string codec;
};
struct TranscodeSetting {
    bool enable = false;
    Video video;
    Audio audio;
};

Writes writes(const TranscodeSetting& body);

struct SnapshotSetting {
    bool enable = false;
    std::string path;
    std::string strategy;
    std::uint32_t max_segment_duration = 0;
    std::uint32_t max_storage_minute_time = 0;
};

Writes writes(const SnapshotSetting& body);

// The one save with logic of its own; the other handlers are rows of setting_routes.cpp.
net::Task<net::Response> save(net::Request& req);
}  // namespace zeri::cs::app

// Field order decides which missing key a refusal names and the order of the array form.
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::InputSetting, gop, stream_timeout, token_protect,
                              shared_key, white_ip_list, black_ip_list, callback_url, duplicate, recv_buf_size,
                              connect_timeout, reconnect_interval, max_interval, connect_double_interval, ondemand,
                              bind_local_ip, transport, video, audio, multicast_interface, origin_host, origin_port);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::PlaybackSetting, cdn_origin, cross_domain,
                              token_protect, fmp4_merge, max_segment_duration, shared_key, white_ip_list,
                              black_ip_list, callback_url, protocol_rtmp, protocol_rtsp, protocol_flv, protocol_hls,
                              protocol_webrtc);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::RecordSetting, path, enable, fmp4,
                              max_segment_duration, max_days);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::NvrSetting, enable, time_window);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::Video, codec);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::Audio, codec);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::TranscodeSetting, enable, video, audio);
ZERI_JSON_DESCRIBE_POSITIONAL(zeri::cs::app::SnapshotSetting, enable, path, strategy,
                              max_segment_duration, max_storage_minute_time);
