#include "rs/route_families.h"
#include "rs/stream/handlers.h"

namespace zeri::rs::stream {

std::vector<net::Route> routes() {
    return {
        {net::GET, "/v1/apps/{app_name}/streams", list::get_stream_list},
        {net::GET, "/v1/apps/{app_name}/streams/{stream_name}", info::get_stream_info},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/stop", stop::stop_stream},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/start", record::start},
        {net::PUT, "/v1/apps/{app_name}/streams/{stream_name}/record/stop", record::stop},
    };
}

}  // namespace zeri::rs::stream
