#include "gb28181/gateway.h"
#include "logger/log.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::channel {

// Sends the INVITE and answers at once; the gateway's loop takes the device's answer, starts the
// receiver and the republishing, or gives the port back.
net::Task<net::Response> invite_stream(net::Request& req) {
    constexpr std::string_view kFailed = "start channel fail";
    const std::string device_id = device::id_param(req, "device_id");
    const std::string channel_id = device::id_param(req, "channel_id");
    if (!gb28181::common::is_gb_id(channel_id)) co_return net::reply_message(404, "can not find this channel id");
    // The device before the port; the port and the record go again when building or sending fails,
    // or no final answer comes.
    auto started = co_await gb28181::invite(device_id, channel_id, req.context->periods.invite_answer);
    if (!started) {
        co_return device::failure_reply(started.error(),
                                        {.failed = kFailed,
                                         .build_lead = "meet exception when generate invite request",
                                         .send_lead = "meet exception when send invite request",
                                         .no_port = "hasn't a free udp port to receive the stream"},
                                        kLogTarget);
    }
    ZLOG_INFO("success send invite,device_id = {} and channel_id = {}", device_id, channel_id);
    co_return net::reply_message(200, "send invite request success!");
}

}  // namespace zeri::rs::channel
