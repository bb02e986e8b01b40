#include "rs/app/handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::app {

std::vector<net::Route> routes() {
    return {
        {net::POST, "/v1/app", add_app},
        {net::DELETE, "/v1/apps/{app_name}", delete_app},
        {net::GET, "/v1/apps", get_app_list},
        {net::GET, "/v1/apps/{app_name}/input/setting", get_input_setting::get},
        {net::POST, "/v1/apps/{app_name}/input/setting", save_input_setting::save},
        {net::GET, "/v1/apps/{app_name}/playback/setting", get_playback_setting::get},
        {net::POST, "/v1/apps/{app_name}/playback/setting", save_playback_setting::save},
        {net::GET, "/v1/apps/{app_name}/record/setting", get_record_setting::get},
        {net::POST, "/v1/apps/{app_name}/record/setting", save_record_setting::save},
        {net::GET, "/v1/apps/{app_name}/nvr/setting", get_nvr_setting::get},
        {net::POST, "/v1/apps/{app_name}/nvr/setting", save_nvr_setting::save},
        {net::GET, "/v1/apps/{app_name}/transcode/setting", get_transcode_setting::get},
        {net::POST, "/v1/apps/{app_name}/transcode/setting", save_transcode_setting::save},
        {net::GET, "/v1/apps/{app_name}/snapshot/setting", get_snapshot_setting::get},
        {net::POST, "/v1/apps/{app_name}/snapshot/setting", save_snapshot_setting::save},
    };
}

}  // namespace zeri::rs::app
