/*
 * Maps a snapshot body to five keys directly under its section and hands the mapping to the shared
 * save route. The strategy text is stored as received; this mapping does not compare it with known
 * values.
 */
#include "cs/app/setting_records.h"
#include "logger/log.h"

namespace zeri::cs::app::save_snapshot_setting {
ZLOG_TARGET("zeri::cs::app::save_snapshot_setting");

setting::Writes writes(const SnapshotSetting& b) {
    return {
        {{"enable"}, b.enable},
        {{"path"}, boost::json::value_from(b.path)},
        {{"strategy"}, boost::json::value_from(b.strategy)},
        {{"max_segment_duration"}, b.max_segment_duration},
        {{"max_storage_minute_time"}, b.max_storage_minute_time},
    };
}

net::Task<net::Response> save(net::Request& req) {
    co_return setting::save_route<SnapshotSetting>(req, setting::kSnapshot, kLogTarget, writes);
}

}  // namespace zeri::cs::app::save_snapshot_setting
