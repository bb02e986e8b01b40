/*
 * Serves the POST that saves the cloud upload switch: save_settings gets the request together with
 * kSpec, which names the file, the row table and the texts. The single row ties enable in the body
 * to cloud_upload.enable in engine.json, the file save_tcp_port also edits.
 */
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::save_cloud_upload_info");

namespace {
const Row kRows[] = {
    {{"enable"}, Kind::Bool, {"cloud_upload", "enable"}},
};

const SaveSpec kSpec{
    .file = "engine.json",
    .log_target = kLogTarget,
    .rows = kRows,
    .when_missing = WhenMissing::Refuse,
    .missing_reply = "save setting of cloud upload fail",
    .read_failed_log = "meet error when try to read engine config file : ",
    .parse_failed_log = "meet error when parse engine config file : ",
    .write_failed = "save cloud upload setting fail,internal error",
    .replace_failed = {},
    .saved = "success to save cloud upload setting!",
};
}  // namespace

net::Task<net::Response> save_cloud_upload_info(net::Request& req) { co_return save_settings(req, kSpec); }

}  // namespace zeri::cs::server
