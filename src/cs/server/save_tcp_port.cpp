/*
 * Saves host and port of the http, rtmp, vod and rtsp servers by passing the request and kSpec to
 * save_settings. The body names each server at its top level, while engine.json keeps them below
 * servers, so http.port in the body maps to servers.http.port in the file. The four ports share
 * kPortLimit.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_tcp_port");

namespace {
// Entry by entry in this order, host before port: a document without `servers` grows that way.
const Row kRows[] = {
    {{"http", "host"}, Kind::Text, {"servers", "http", "host"}},
    {{"http", "port"}, Kind::Integer, {"servers", "http", "port"}, kPortLimit},
    {{"rtmp", "host"}, Kind::Text, {"servers", "rtmp", "host"}},
    {{"rtmp", "port"}, Kind::Integer, {"servers", "rtmp", "port"}, kPortLimit},
    {{"vod", "host"}, Kind::Text, {"servers", "vod", "host"}},
    {{"vod", "port"}, Kind::Integer, {"servers", "vod", "port"}, kPortLimit},
    {{"rtsp", "host"}, Kind::Text, {"servers", "rtsp", "host"}},
    {{"rtsp", "port"}, Kind::Integer, {"servers", "rtsp", "port"}, kPortLimit},
};

// engine.json is also the target of save_cloud_upload_info, whose row lies below cloud_upload; the
// rows here stay below servers, so the two address separate parts of it.
const SaveSpec kSpec{
    .file = "engine.json",
    .log_target = kLogTarget,
    .rows = kRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of tcp port fail",
    .read_failed_log = "meet error when try to read engine config file : ",
    .parse_failed_log = "meet error when parse engine config file : ",
    .write_failed = "save tcp and port setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save tcp and port setting!",
};
}  // namespace

net::Task<net::Response> save_tcp_port(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
