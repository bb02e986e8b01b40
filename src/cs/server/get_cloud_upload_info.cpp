/*
 * Answers whether cloud upload is enabled, by running the shared settings reader with a fixed
 * description of engine.json and a function that shapes the reply.
 */
#include "core/values.h"
#include "cs/server/handlers.h"
#include "cs/server/settings.h"
#include "logger/log.h"

namespace zeri::cs::server {
ZLOG_TARGET("zeri::cs::server::get_cloud_upload_info");

namespace {
// Only the switch; the upload address stays out of the reply.
boost::json::value cloud_upload(const boost::json::value& doc) {
    // When no boolean is found at `cloud_upload.enable`, the reply is still an object, with
    // `enable` false.
    return boost::json::object{{"enable", core::bool_at(doc, {"cloud_upload", "enable"}).value_or(false)}};
}

const ReadSpec kSpec{
    .file = "engine.json",
    .log_target = kLogTarget,
    .missing_reply = "get cloud upload info fail",
    .missing_warning = {},
    .read_failed_log = {},
    .parse_failed_log = "meet error when parse engine info config file : ",
    .answer = cloud_upload,
};
}  // namespace

net::Task<net::Response> get_cloud_upload_info(net::Request&) { co_return read_settings(kSpec); }

}  // namespace zeri::cs::server
