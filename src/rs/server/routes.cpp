/*
 * Lists the administration routes of the REST server together with the content node routes. The
 * setting routes come ready made from the relay table, while the rows added here name their
 * handler functions directly.
 */
#include "rs/content/handlers.h"
#include "rs/route_families.h"
#include "rs/server/handlers.h"

namespace zeri::rs::server {

std::vector<net::Route> routes() {
    // The vector is extended in place, so the setting routes stay at the front.
    auto out = setting_routes();
    out.insert(out.end(), {
        {net::GET, "/v1/server/event", get_event},
        {net::GET, "/v1/server/logInfo", get_log_info},
        {net::GET, "/v1/server/version", get_version},
        {net::GET, "/v1/server/status", get_statistic},
        {net::PUT, "/v1/server/restart", restart},
        {net::POST, "/v1/server/syncRecordingFile", start_sync},
        {net::GET, "/v1/server/download", download},
        {net::GET, "/v1/server/syncRecord/{task_id}", get_sync_status},
        {net::GET, "/v1/content/nodes", content::get_node_list},
        {net::POST, "/v1/content/node", content::add_node},
        {net::DELETE, "/v1/content/nodes/{node_name}", content::delete_content_node},
    });
    return out;
}

}  // namespace zeri::rs::server
