#include "gb28181/common/ids.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

ZLOG_TARGET("zeri::rs::channel::update")

namespace zeri::rs::channel {

// Sends the catalog query and answers at once; the gateway's loop merges the device's answer.
net::Task<net::Response> update_channel(net::Request& req) {
    constexpr std::string_view kFailed = "update channel fail";
    const std::string device_id = device::id_param(req, "device_id");
    if (!gb28181::common::is_gb_id(device_id)) co_return net::reply_message(404, "can not find this device id");
    const auto g = gb28181::down::gateway_settings();
    if (!g) co_return net::reply_message(500, kFailed);

    auto query = gb28181::down::make_catalog_query(g->sip_host, g->sip_port, device_id, device_id.substr(0, 10),
                                                   g->server_id, g->domain_id);
    if (!query) {
        ZLOG_WARN("meet exception : {}", query.error());
        co_return net::reply_message(500, kFailed);
    }
    const std::string text = query->to_string();
    // Offline devices are asked too, at their last known address.
    const auto target = device::device_address(device_id);
    if (!target) co_return net::reply_message(404, "the device is not exist");
    if (auto sent = gb28181::down::send(text, *target, g->local_text, g->is_debug); !sent) {
        ZLOG_WARN("meet exception when send catalog query command : {}", sent.error());
        co_return net::reply_message(500, kFailed);
    }
    ZLOG_INFO("success send catalog query command,device_id = {}", device_id);
    co_return net::reply_message(200, "send catalog query command success!");
}

}  // namespace zeri::rs::channel
