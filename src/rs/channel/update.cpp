#include "gb28181/gateway.h"
#include "logger/log.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::channel {

// Sends the catalog query and answers at once; the gateway's loop merges the device's answer.
net::Task<net::Response> update_channel(net::Request& req) {
    constexpr std::string_view kFailed = "update channel fail";
    const std::string device_id = device::id_param(req, "device_id");
    if (!gb28181::common::is_gb_id(device_id)) co_return net::reply_message(404, "can not find this device id");
    // Offline devices are asked too, at their last known address.
    if (auto sent = gb28181::query_catalog(device_id); !sent) {
        co_return device::failure_reply(
            sent.error(),
            {.failed = kFailed, .build_lead = "meet exception", .send_lead = "meet exception when send catalog query command"},
            kLogTarget);
    }
    ZLOG_INFO("success send catalog query command,device_id = {}", device_id);
    co_return net::reply_message(200, "send catalog query command success!");
}

}  // namespace zeri::rs::channel
