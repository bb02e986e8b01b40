/*
 * Answers a GET with the application's kRecord setting through setting::read, under this route's
 * own log target.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::get_record_setting {
ZLOG_TARGET("zeri::cs::app::get_record_setting");

net::Task<net::Response> get(net::Request& req) {
    co_return setting::read(setting::app_name(req), setting::kRecord, kLogTarget);
}

}  // namespace zeri::cs::app::get_record_setting
