/*
 * Maps a record body to five keys directly under its section, with no nested objects, and hands
 * the mapping to the shared save route. Each save overwrites all five, including with zero or
 * empty values.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::save_record_setting {
ZLOG_TARGET("zeri::cs::app::save_record_setting");

setting::Writes writes(const RecordSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"fmp4"}, b.fmp4},
        {{"path"}, boost::json::value_from(b.path)},
        {{"max_segment_duration"}, b.max_segment_duration},
        {{"max_days"}, b.max_days},
    };
}

net::Task<net::Response> save(net::Request& req) {
    co_return setting::save_route<RecordSetting>(req, setting::kRecord, kLogTarget, writes);
}

}  // namespace zeri::cs::app::save_record_setting
