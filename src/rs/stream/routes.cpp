/*
 * Maps the stream routes to their handlers; the placeholders `app_name` and `stream_name` must
 * keep the spelling under which the handlers look them up in the request.
 */
#include "rs/route_families.h"
#include "rs/stream/handlers.h"

namespace zeri::rs::stream {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/apps/{app_name}/streams", get_stream_list},
        {net::GET, "/v1/apps/{app_name}/streams/{stream_name}", get_stream_info},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/stop", stop_stream},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/start", start_recording},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/stop", stop_recording},
    };
}

}  // namespace zeri::rs::stream
