/*
 * Maps REST paths under /v1/gb28181 to the handlers of this namespace and of channel. The names in
 * braces are a contract: send_ptz, for one, reads device_id and channel_id by these names, so
 * renaming one here needs the same change in its handler. The invite path has no devices segment,
 * unlike the bye path.
 */
#include "rs/channel/handlers.h"
#include "rs/device/handlers.h"
#include "rs/route_families.h"

namespace zeri::rs::device {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/gb28181/local/devices", get_local_device_list},
        {net::GET, "/v1/gb28181/devices", get_mem_device_list},
        {net::PUT, "/v1/gb28181/devices/{device_id}", edit_device},
        {net::DELETE, "/v1/gb28181/devices/{device_id}", delete_device},
        {net::POST, "/v1/gb28181/devices/{device_id}/channels/{channel_id}/ptz", send_ptz},
        {net::GET, "/v1/gb28181/devices/{device_id}/channels", channel::get_channel_list},
        {net::PUT, "/v1/gb28181/{device_id}/{channel_id}/invite", channel::invite_stream},
        {net::PUT, "/v1/gb28181/devices/{device_id}/{channel_id}/bye", channel::shutdown_stream},
        {net::PUT, "/v1/gb28181/devices/{device_id}/channels/update", channel::update_channel},
    };
}

}  // namespace zeri::rs::device
