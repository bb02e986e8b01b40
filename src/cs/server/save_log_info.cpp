/*
 * Saves the log file setting keep_max_days by passing the request and kSpec to save_settings. The
 * body carries the key at its top level, while server.json holds it inside log_file, so
 * {"keep_max_days":7} addresses log_file.keep_max_days.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_log_info");

namespace {
const Row kRows[] = {
    {{"keep_max_days"}, Kind::Integer, {"log_file", "keep_max_days"}},
};

const SaveSpec kSpec{
    .file = "server.json",
    .log_target = kLogTarget,
    .rows = kRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of log file fail",
    .read_failed_log = "meet error when try to read server config file : ",
    .parse_failed_log = "meet error when parse server config file : ",
    .write_failed = "save log file setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save log file setting!",
};
}  // namespace

net::Task<net::Response> save_log_info(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
