/*
 * Answers a GET with the application's kPlayback setting through setting::read, under this route's
 * own log target.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::get_playback_setting {
ZLOG_TARGET("zeri::cs::app::get_playback_setting");

net::Task<net::Response> get(net::Request& req) {
    co_return setting::read(setting::app_name(req), setting::kPlayback, kLogTarget);
}

}  // namespace zeri::cs::app::get_playback_setting
