/*
 * Maps the public broadcast paths to their handlers; `channel_id` and `plan_id` must be spelled as
 * in the relayed paths, which are filled from this request by name.
 */
#include "rs/route_families.h"
#include "rs/vlive/handlers.h"

namespace zeri::rs::vlive {

std::vector<net::Route> routes() {
    // "channel/list" also has the shape of "channel/{channel_id}", but the two differ in method,
    // GET against DELETE.
    return {
        {net::POST, "/v1/vplan/add", add_vplan},
        {net::GET, "/v1/vplan/list/{channel_id}", get_plan_list},
        {net::DELETE, "/v1/vplan/channel/{channel_id}/plan/{plan_id}", delete_plan},
        {net::PUT, "/v1/vplan/channel/{channel_id}/plan/{plan_id}/edit", edit_plan},
        {net::GET, "/v1/vplan/setting", get_setting},
        {net::POST, "/v1/vplan/setting", save_setting},
        {net::GET, "/v1/vplan/channel/list", get_channel_list},
        {net::POST, "/v1/vplan/channel/add", add_channel},
        {net::DELETE, "/v1/vplan/channel/{channel_id}", delete_channel},
        {net::PUT, "/v1/vplan/channel/{channel_id}/edit", edit_channel},
        {net::PUT, "/v1/vplan/channel/{channel_id}/start", start_channel},
        {net::PUT, "/v1/vplan/channel/{channel_id}/stop", stop_channel},
    };
}

}  // namespace zeri::rs::vlive
