/*
 * Copies a playback body into the nested objects of its section and passes that mapping to the
 * shared save route. No field is optional here, so a false, zero or empty string in the body
 * replaces what was stored.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::save_playback_setting {
ZLOG_TARGET("zeri::cs::app::save_playback_setting");

// Every application gets all fourteen keys, whatever its source_type.
setting::Writes writes(const PlaybackSetting& b) {
    // List order is the order of application, so it decides where missing keys are appended. A
    // shared_key that holds the mask is still listed; apply_writes skips it later and the stored
    // key stays.
    return {
        {{"http", "cdn_origin"}, b.cdn_origin},
        {{"http", "cross_domain"}, b.cross_domain},
        {{"security", "token_protect"}, b.token_protect},
        {{"security", "white_ip_list"}, boost::json::value_from(b.white_ip_list)},
        {{"security", "black_ip_list"}, boost::json::value_from(b.black_ip_list)},
        {{"security", "shared_key"}, boost::json::value_from(b.shared_key)},
        {{"security", "callback_url"}, boost::json::value_from(b.callback_url)},
        {{"hls", "enable"}, b.protocol_hls},
        {{"hls", "max_segment_duration"}, b.max_segment_duration},
        {{"hls", "fmp4_merge"}, b.fmp4_merge},
        {{"flv", "enable"}, b.protocol_flv},
        {{"rtmp", "enable"}, b.protocol_rtmp},
        {{"rtsp", "enable"}, b.protocol_rtsp},
        {{"webrtc", "enable"}, b.protocol_webrtc},
    };
}

net::Task<net::Response> save(net::Request& req) {
    co_return setting::save_route<PlaybackSetting>(req, setting::kPlayback, kLogTarget, writes);
}

}  // namespace zeri::cs::app::save_playback_setting
