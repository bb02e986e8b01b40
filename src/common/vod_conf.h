// The typed records of a video-on-demand application's document and of a media file's key file.
// The handlers read single keys of the document by key; these records serve the console's setting
// read and the key files.
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zeri::common {

struct HlsConf {
    std::uint32_t segment_duration = 0;  // milliseconds
    bool cross_domain = false;
    bool cdn_origin = false;
    std::uint8_t version = 0;
};

struct SecurityConf {
    std::string ip_white_list;
    std::string ip_black_list;
    bool token_protect = false;
    std::string shared_key;
    std::string callback_url;
};

struct VodAppConf {
    std::string created;
    std::string storage_dir;
    HlsConf hls;
    SecurityConf security;
};

// Content of conf/<app>/keys/<file>.key: the key as hexadecimal text and the URI the playlist names.
struct AesKey {
    std::string key;
    std::string url;
};

// Every field is required; a key given twice fails; other keys are skipped at any depth. The error
// is the JSON reader's text (it names the first missing key).
std::expected<VodAppConf, std::string> read_vod_app_conf(std::string_view text);
std::expected<VodAppConf, std::string> read_vod_app_conf(const boost::json::value& doc);
std::expected<AesKey, std::string> read_aes_key(std::string_view text);

// The record as an object, keys in field order.
boost::json::object write_vod_app_conf(const VodAppConf& conf);

}  // namespace zeri::common
