/*
 * Builds the route table for creating, deleting and listing applications and for reading and
 * saving their settings. A settings section takes two rows on one path: GET through get_route and
 * POST through save_route, both given the same section object.
 */
#include "rs/app/handlers.h"
#include "rs/app/setting_family.h"
#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> routes() {
    // The section's word is spelled out in the path here and not taken from the Section, so a new
    // section needs both rows as well as its own word.
    return {
        {net::POST, "/v1/app", add_app},
        {net::DELETE, "/v1/apps/{app_name}", delete_app},
        {net::GET, "/v1/apps", get_app_list},
        {net::GET, "/v1/apps/{app_name}/input/setting", get_route(kInput)},
        {net::POST, "/v1/apps/{app_name}/input/setting", save_route(kInput)},
        {net::GET, "/v1/apps/{app_name}/playback/setting", get_route(kPlayback)},
        {net::POST, "/v1/apps/{app_name}/playback/setting", save_route(kPlayback)},
        {net::GET, "/v1/apps/{app_name}/record/setting", get_route(kRecord)},
        {net::POST, "/v1/apps/{app_name}/record/setting", save_route(kRecord)},
        {net::GET, "/v1/apps/{app_name}/nvr/setting", get_route(kNvr)},
        {net::POST, "/v1/apps/{app_name}/nvr/setting", save_route(kNvr)},
        {net::GET, "/v1/apps/{app_name}/transcode/setting", get_route(kTranscode)},
        {net::POST, "/v1/apps/{app_name}/transcode/setting", save_route(kTranscode)},
        {net::GET, "/v1/apps/{app_name}/snapshot/setting", get_route(kSnapshot)},
        {net::POST, "/v1/apps/{app_name}/snapshot/setting", save_route(kSnapshot)},
    };
}

}  // namespace zeri::rs::app
