// The six application settings: a row each (the route, its setting, the log targets it has always
// used, the save), read and saved by the one engine. The key writes of the saves that only copy
// their body are here too; input's save plans by source_type and keeps its own file.
#include <string_view>

#include "cs/app/routes.h"
#include "cs/app/setting_records.h"

namespace zeri::cs::app {

// Every application gets all fourteen keys, whatever its source_type.
Writes writes(const PlaybackSetting& b) {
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

Writes writes(const RecordSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"fmp4"}, b.fmp4},
        {{"path"}, boost::json::value_from(b.path)},
        {{"max_segment_duration"}, b.max_segment_duration},
        {{"max_days"}, b.max_days},
    };
}

Writes writes(const NvrSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"time_window"}, b.time_window},
    };
}

// audio before video, as the stored sections have always listed them
Writes writes(const TranscodeSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"audio", "codec"}, boost::json::value_from(b.audio.codec)},
        {{"video", "codec"}, boost::json::value_from(b.video.codec)},
    };
}

Writes writes(const SnapshotSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"path"}, boost::json::value_from(b.path)},
        {{"strategy"}, boost::json::value_from(b.strategy)},
        {{"max_segment_duration"}, b.max_segment_duration},
        {{"max_storage_minute_time"}, b.max_storage_minute_time},
    };
}

namespace {

struct SettingRoute {
    std::string_view pattern;  // GET reads, POST saves
    const Setting& setting;
    std::string_view read_target;
    std::string_view save_target;
    net::Task<net::Response> (*save)(net::Request& req, const SettingRoute& route);
};

net::Task<net::Response> read_setting(net::Request& req, const SettingRoute& route) {
    co_return read(app_name(req), route.setting, route.read_target);
}

// A save whose writes come from the body alone.
template <class Body, Writes (*Writes)(const Body&)>
net::Task<net::Response> save_body(net::Request& req, const SettingRoute& route) {
    co_return save_route<Body>(req, route.setting, route.save_target, Writes);
}

net::Task<net::Response> save_input(net::Request& req, const SettingRoute&) { return save(req); }

const SettingRoute kSettingRoutes[] = {
    {"/v1/cs/apps/{app_name}/input/setting", kInput, "zeri::cs::app::get_input_setting",
     "zeri::cs::app::save_input_setting", save_input},
    {"/v1/cs/apps/{app_name}/playback/setting", kPlayback, "zeri::cs::app::get_playback_setting",
     "zeri::cs::app::save_playback_setting", save_body<PlaybackSetting, writes>},
    {"/v1/cs/apps/{app_name}/record/setting", kRecord, "zeri::cs::app::get_record_setting",
     "zeri::cs::app::save_record_setting", save_body<RecordSetting, writes>},
    {"/v1/cs/apps/{app_name}/nvr/setting", kNvr, "zeri::cs::app::get_nvr_setting",
     "zeri::cs::app::save_nvr_setting", save_body<NvrSetting, writes>},
    {"/v1/cs/apps/{app_name}/transcode/setting", kTranscode, "zeri::cs::app::get_transcode_setting",
     "zeri::cs::app::save_transcode_setting", save_body<TranscodeSetting, writes>},
    {"/v1/cs/apps/{app_name}/snapshot/setting", kSnapshot, "zeri::cs::app::get_snapshot_setting",
     "zeri::cs::app::save_snapshot_setting", save_body<SnapshotSetting, writes>},
};

}  // namespace

std::vector<net::Route> setting_routes() {
    std::vector<net::Route> out;
    for (const SettingRoute& r : kSettingRoutes) {
        out.push_back({net::GET, r.pattern, [&r](net::Request& req) { return read_setting(req, r); }});
        out.push_back({net::POST, r.pattern, [&r](net::Request& req) { return r.save(req, r); }});
    }
    return out;
}

}  // namespace zeri::cs::app
