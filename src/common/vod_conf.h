// The settings of a video-on-demand application as typed records, and the key document of one
// of its files. Most readers look single keys up in the registry's document instead; these are
// for the console's settings reply and the key files.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zeri::common {

struct HlsConf {
    std::uint32_t segment_duration = 0;  // milliseconds
    bool cross_domain = false;           // kept for the console; the server does not consult it
    bool cdn_origin = false;             // playlists open no playback session
    std::uint8_t version = 0;            // the playlist's version tag
};

struct SecurityConf {
    std::string ip_white_list;
    std::string ip_black_list;
    bool token_protect = false;
    std::string shared_key;
    std::string callback_url;  // empty: no callback
};

// `ts`, `app_type` and whatever else the document holds are not part of it.
struct VodAppConf {
    std::string created;
    std::string storage_dir;
    HlsConf hls;
    SecurityConf security;
};

// conf/<app>/keys/<file path>.key: the key as hexadecimal text and the URI for the key tag.
struct AesKey {
    std::string key;
    std::string url;
};

// Strict readers: every field required (the error names the first missing one in field order),
// a key given twice refused, numbers in their field's range, keys of other names skipped at any
// depth. The error is the JSON reader's text.
std::expected<VodAppConf, std::string> read_vod_app_conf(std::string_view text);
std::expected<VodAppConf, std::string> read_vod_app_conf(const boost::json::value& doc);
std::expected<AesKey, std::string> read_aes_key(std::string_view text);

// {created, storage_dir, hls: {...}, security: {...}}, keys in field order.
boost::json::object write_vod_app_conf(const VodAppConf& conf);

}  // namespace zeri::common
