/*
 * Answers with the `log_file` section of server.json. The handler ignores its request and passes
 * `kSpec` to `read_settings`; the file name, the message texts and the section picker all sit in
 * that spec.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_log_info");

namespace {
boost::json::value log_file(const boost::json::value& doc) { return section_of(doc, "log_file"); }

const ReadSpec kSpec{
    .file = "server.json",
    .log_target = kLogTarget,
    .missing_reply = "get log info fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse server info config file : ",
    .answer = log_file,
};
}  // namespace

net::Task<net::Response> get_log_info(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
