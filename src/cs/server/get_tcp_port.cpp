/*
 * Answers with the `servers` section of engine.json. The handler ignores its request and passes
 * `kSpec` to `read_settings`; the `servers` callback narrows the document, so other engine
 * settings are not part of the answer it returns.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_tcp_port");

namespace {
boost::json::value servers(const boost::json::value& doc) { return section_of(doc, "servers"); }

const ReadSpec kSpec{
    .file = "engine.json",
    .log_target = kLogTarget,
    .missing_reply = "get setting of tcp port fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse engine info config file : ",
    .answer = servers,
};
}  // namespace

net::Task<net::Response> get_tcp_port(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
