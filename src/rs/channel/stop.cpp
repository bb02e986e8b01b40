#include "gb28181/gateway.h"
#include "logger/log.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::channel {

// Sends the BYE of one open invitation of the channel and ends it: its receiver (which frees its
// port) and its publisher stop before the reply; a port only reserved goes back at once.
net::Task<net::Response> shutdown_stream(net::Request& req) {
    constexpr std::string_view kFailed = "close invite session fail,internal error!";
    const std::string device_id = device::id_param(req, "device_id");
    const std::string channel_id = device::id_param(req, "channel_id");
    const auto call_id = gb28181::send_bye(device_id, channel_id);
    if (!call_id) {
        co_return device::failure_reply(call_id.error(),
                                        {.failed = kFailed,
                                         .build_lead = "meet exception when generate bye request",
                                         .send_lead = "meet exception when send bye request",
                                         .no_invitation = "can not find the invite session!"},
                                        kLogTarget);
    }
    ZLOG_INFO("success send bye, channel_id = {}", channel_id);
    // Only now: every failure above leaves the invitation for another try. The reply waits until
    // its receiver and publisher have ended, so that the channel can be invited again at once.
    (void)co_await gb28181::end_invitation(*call_id);
    ZLOG_INFO("remove call id {}", *call_id);
    co_return net::reply_message(200, "shutdown invite session success!");
}

}  // namespace zeri::rs::channel
