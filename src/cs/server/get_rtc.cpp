/*
 * Answers with the stored WebRTC settings. The handler ignores its request and passes `kSpec` to
 * `read_settings`, where `whole` returns a copy of the entire webrtc.json document instead of one
 * section.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_rtc");

namespace {
boost::json::value whole(const boost::json::value& doc) { return doc; }

const ReadSpec kSpec{
    .file = "webrtc.json",
    .log_target = kLogTarget,
    .missing_reply = "get setting of webrtc fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse webrtc info config file : ",
    .answer = whole,
};
}  // namespace

net::Task<net::Response> get_rtc(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
