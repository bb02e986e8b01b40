/*
 * Builds the routing table for the server-wide settings, pairing a path and an HTTP method with a
 * handler. Each setting has a GET row with a get_ handler and a POST row with a save_ handler. The
 * log and cloud upload settings use a different path for each method, while the others share one,
 * so there the method alone picks the handler.
 */
#include "cs/server/routes.h"

#include "cs/server/handlers.h"

namespace zeri::cs::server {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/cs/server/tcpPort", get_tcp_port},
        {net::POST, "/v1/cs/server/tcpPort", save_tcp_port},
        {net::GET, "/v1/cs/server/gb28181", get_gb28181},
        {net::POST, "/v1/cs/server/gb28181", save_gb28181},
        {net::GET, "/v1/cs/server/gb28181/super", get_gb28181_super},
        {net::POST, "/v1/cs/server/gb28181/super", save_gb28181_super},
        {net::GET, "/v1/cs/server/logInfo", get_log_info},
        {net::POST, "/v1/cs/server/logFile/setting", save_log_info},
        {net::GET, "/v1/cs/server/cloudUpload", get_cloud_upload_info},
        {net::POST, "/v1/cs/server/cloudUpload/setting", save_cloud_upload_info},
        {net::GET, "/v1/cs/server/tvwall/setting", get_tv_wall},
        {net::POST, "/v1/cs/server/tvwall/setting", save_tv_wall},
        {net::GET, "/v1/cs/server/rtc", get_rtc},
        {net::POST, "/v1/cs/server/rtc", save_rtc},
    };
}

}  // namespace zeri::cs::server
