/*
 * Ties the video-on-demand settings and key records to JSON: the lists here name each record's
 * fields, and every function hands its record type to the shared json reader or writer.
 */
#include "common/vod_conf.h"

#include "core/json.h"

ZERI_JSON_DESCRIBE(zeri::common::HlsConf, segment_duration, cross_domain, cdn_origin, version);
ZERI_JSON_DESCRIBE(zeri::common::SecurityConf, ip_white_list, ip_black_list, token_protect, shared_key, callback_url);
ZERI_JSON_DESCRIBE(zeri::common::VodAppConf, created, storage_dir, hls, security);
ZERI_JSON_DESCRIBE(zeri::common::AesKey, key, url);

namespace zeri::common {

std::expected<VodAppConf, std::string> read_vod_app_conf(std::string_view text) {
    return json::read_record<VodAppConf>(text);
}

// A parsed object holds each key once, so a key given twice can be caught only by the text
// overload.
std::expected<VodAppConf, std::string> read_vod_app_conf(const boost::json::value& doc) {
    return json::read_record<VodAppConf>(doc);
}

std::expected<AesKey, std::string> read_aes_key(std::string_view text) { return json::read_record<AesKey>(text); }

boost::json::object write_vod_app_conf(const VodAppConf& conf) {
    return std::move(json::write_record(conf).as_object());
}

}  // namespace zeri::common
