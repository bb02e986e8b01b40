#include "gb28181/gateway.h"
#include "net/extract.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

namespace zeri::rs::channel {

net::Task<net::Response> get_channel_list(net::Request& req) {
    auto query = net::query_record<ChannelQuery>(req);
    if (!query) co_return std::move(query.error());
    const std::string wanted_id = query->channel_id.value_or("");
    const std::string wanted_state = query->state.value_or("");

    // A device whose catalog never came has no entry: an empty list, registered or not.
    boost::json::array rows;
    for (const auto& c : gb28181::channels_of(device::id_param(req, "device_id"))) {
        if (!wanted_id.empty() && c.device_id.find(wanted_id) == std::string::npos) continue;
        if (!wanted_state.empty() && c.status != wanted_state) continue;
        rows.push_back(gb28181::common::channel_to_json(c));
    }
    co_return net::reply_list(rows);
}

}  // namespace zeri::rs::channel
