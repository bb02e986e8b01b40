/*
 * Ties the recording and MP4 endpoints to their handlers by method and path pattern; download and
 * delete share one pattern and are told apart by method alone.
 */
#include "rs/nvr/handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::nvr {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/apps/{app_name}/streams/{stream_name}/recording", find},
        {net::POST, "/v1/nvr/convert2mp4", convert},
        {net::GET, "/v1/apps/{app_name}/streams/{stream_name}/mp4list", get_mp4_list},
        {net::GET, "/v1/nvr/mp4/tasks/{task_id}", get_mp4_state},
        {net::GET, "/v1/nvr/mp4/{app_name}/{stream_name}/{file_path}", dl_mp4_file},
        {net::DELETE, "/v1/nvr/mp4/{app_name}/{stream_name}/{file_path}", delete_mp4_file},
    };
}

}  // namespace zeri::rs::nvr
