/*
 * Maps both NVR body fields to keys directly under the section and leaves loading, locking,
 * writing and the reply to the shared save route.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::save_nvr_setting {
ZLOG_TARGET("zeri::cs::app::save_nvr_setting");

setting::Writes writes(const NvrSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"time_window"}, b.time_window},
    };
}

net::Task<net::Response> save(net::Request& req) {
    co_return setting::save_route<NvrSetting>(req, setting::kNvr, kLogTarget, writes);
}

}  // namespace zeri::cs::app::save_nvr_setting
