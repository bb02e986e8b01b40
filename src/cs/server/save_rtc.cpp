/*
 * Saves the WebRTC settings by passing the request and kSpec to save_settings. Body path and file
 * path are the same in each row, so the body mirrors the layout of webrtc.json:
 * {"signal":{"port":8000}} addresses signal.port there. Both ports share kPortLimit.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_rtc");

namespace {
// web_paths is the engine's and never edited here.
const Row kRows[] = {
    {{"enable"}, Kind::Bool, {"enable"}},
    {{"signal", "host"}, Kind::Text, {"signal", "host"}},
    {{"signal", "port"}, Kind::Integer, {"signal", "port"}, kPortLimit},
    {{"media", "host"}, Kind::Text, {"media", "host"}},
    {{"media", "port"}, Kind::Integer, {"media", "port"}, kPortLimit},
    {{"media", "external_host"}, Kind::Text, {"media", "external_host"}},
    {{"use_embed_cert"}, Kind::Bool, {"use_embed_cert"}},
    {{"use_embed_demo"}, Kind::Bool, {"use_embed_demo"}},
    {{"cert_file"}, Kind::Text, {"cert_file"}},
    {{"private_key_file"}, Kind::Text, {"private_key_file"}},
};

// Uses WhenMissing::Create, as save_tv_wall does, and gives no missing_reply; save_tcp_port, which
// uses WhenMissing::Refuse, carries one.
const SaveSpec kSpec{
    .file = "webrtc.json",
    .log_target = kLogTarget,
    .rows = kRows,
    .when_missing = WhenMissing::Create,
    .missing_reply = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse webrtc config file : ",
    .write_failed = "save webrtc setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save webrtc setting!",
};
}  // namespace

net::Task<net::Response> save_rtc(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
