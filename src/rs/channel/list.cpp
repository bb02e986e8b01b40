#include "core/json.h"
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

    // A device whose catalog never came has no entry: an empty list, registered or not. The rows
    // are written one by one: a document of all of a large device's channels would weigh ten
    // times its text.
    std::string body = R"({"code":200,"list":[)";
    bool first = true;
    gb28181::visit_channels(device::id_param(req, "device_id"), [&](const gb28181::Channel& c) {
        if (!wanted_id.empty() && c.device_id.find(wanted_id) == std::string::npos) return;
        if (!wanted_state.empty() && c.status != wanted_state) return;
        if (!std::exchange(first, false)) body += ',';
        json::compact_to(body, gb28181::common::channel_to_json(c));
    });
    body += "]}";
    co_return net::reply_text(200, std::move(body), "application/json");
}

}  // namespace zeri::rs::channel
