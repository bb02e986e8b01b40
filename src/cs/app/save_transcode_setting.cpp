#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::save_transcode_setting {
ZLOG_TARGET("zeri::cs::app::save_transcode_setting");

// audio before video, as the stored sections have always listed them
setting::Writes writes(const TranscodeSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"audio", "codec"}, boost::json::value_from(b.audio.codec)},
        {{"video", "codec"}, boost::json::value_from(b.video.codec)},
    };
}

net::Task<net::Response> save(net::Request& req) {
    co_return setting::save_route<TranscodeSetting>(req, setting::kTranscode, kLogTarget, writes);
}

}  // namespace zeri::cs::app::save_transcode_setting
