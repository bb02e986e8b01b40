/*
 * Answers a GET with the application's kTranscode setting through setting::read, under this
 * route's own log target.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::get_transcode_setting {
ZLOG_TARGET("zeri::cs::app::get_transcode_setting");

net::Task<net::Response> get(net::Request& req) {
    co_return setting::read(setting::app_name(req), setting::kTranscode, kLogTarget);
}

}  // namespace zeri::cs::app::get_transcode_setting
