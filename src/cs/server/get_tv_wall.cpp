/*
 * Answers with the entire tvwall.json document, copied by `whole`. The handler ignores its request
 * and passes `kSpec` to `read_settings`. Unlike the log, WebRTC and TCP port specs, this one also
 * supplies texts for a missing file and a failed read.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_tv_wall");

namespace {
boost::json::value whole(const boost::json::value& doc) { return doc; }

const ReadSpec kSpec{
    .file = "tvwall.json",
    .log_target = kLogTarget,
    .missing_reply = "get tv wall setting info fail",
    .missing_warning = "Can not find the TV Wall Config file,skip it",
    .read_failed_log = "meet error when read tv wall config file : ",
    .parse_failed_log = "meet error when parse tv wall setting config file : ",
    .answer = whole,
};
}  // namespace

net::Task<net::Response> get_tv_wall(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
