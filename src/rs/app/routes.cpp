#include "rs/app/handlers.h"
#include "rs/app/setting_family.h"
#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/app", add_app},
        {net::DELETE, "/v1/apps/{app_name}", delete_app},
        {net::GET, "/v1/apps", get_app_list},
        {net::GET, "/v1/apps/{app_name}/input/setting", setting::get_route(setting::kInput)},
        {net::POST, "/v1/apps/{app_name}/input/setting", setting::save_route(setting::kInput)},
        {net::GET, "/v1/apps/{app_name}/playback/setting", setting::get_route(setting::kPlayback)},
        {net::POST, "/v1/apps/{app_name}/playback/setting", setting::save_route(setting::kPlayback)},
        {net::GET, "/v1/apps/{app_name}/record/setting", setting::get_route(setting::kRecord)},
        {net::POST, "/v1/apps/{app_name}/record/setting", setting::save_route(setting::kRecord)},
        {net::GET, "/v1/apps/{app_name}/nvr/setting", setting::get_route(setting::kNvr)},
        {net::POST, "/v1/apps/{app_name}/nvr/setting", setting::save_route(setting::kNvr)},
        {net::GET, "/v1/apps/{app_name}/transcode/setting", setting::get_route(setting::kTranscode)},
        {net::POST, "/v1/apps/{app_name}/transcode/setting", setting::save_route(setting::kTranscode)},
        {net::GET, "/v1/apps/{app_name}/snapshot/setting", setting::get_route(setting::kSnapshot)},
        {net::POST, "/v1/apps/{app_name}/snapshot/setting", setting::save_route(setting::kSnapshot)},
    };
}

}  // namespace zeri::rs::app
