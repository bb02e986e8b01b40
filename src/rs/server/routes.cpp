#include "rs/content/handlers.h"
#include "rs/route_families.h"
#include "rs/server/handlers.h"

namespace zeri::rs::server {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/server/gb28181", setting_read("gb28181")},
        {net::POST, "/v1/server/gb28181", setting_save("gb28181")},
        {net::GET, "/v1/server/gb28181/super", setting_read("gb28181/super")},
        {net::POST, "/v1/server/gb28181/super", setting_save("gb28181/super")},
        {net::GET, "/v1/server/tcpPort", setting_read("tcpPort")},
        {net::POST, "/v1/server/tcpPort", setting_save("tcpPort")},
        {net::GET, "/v1/server/rtc", setting_read("rtc")},
        {net::POST, "/v1/server/rtc", setting_save("rtc")},
        {net::GET, "/v1/server/tvwall/setting", setting_read("tvwall")},
        {net::POST, "/v1/server/tvwall/setting", setting_save("tvwall")},
        {net::GET, "/v1/server/cloudUpload", setting_read("cloudUpload")},
        {net::POST, "/v1/server/cloudUpload/setting", setting_save("cloudUpload")},
        {net::GET, "/v1/server/osInfo", setting_read("osInfo")},
        {net::GET, "/v1/server/event", get_event},
        {net::GET, "/v1/server/logInfo", get_log_info},
        {net::POST, "/v1/server/logFile/setting", setting_save("logFile")},
        {net::GET, "/v1/server/version", get_version},
        {net::GET, "/v1/server/status", get_statistic},
        {net::PUT, "/v1/server/restart", restart},
        {net::POST, "/v1/server/syncRecordingFile", start_sync},
        {net::GET, "/v1/server/download", download},
        {net::GET, "/v1/server/syncRecord/{task_id}", get_sync_status},
        {net::GET, "/v1/content/nodes", content::get_node_list},
        {net::POST, "/v1/content/node", content::add_node},
        {net::DELETE, "/v1/content/nodes/{node_name}", content::delete_content_node},
    };
}

}  // namespace zeri::rs::server
