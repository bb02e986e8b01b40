#include <algorithm>
#include <map>
#include <mutex>

#include "gb28181/down/invite.h"
#include "logger/log.h"
#include "rs/channel/handlers.h"
#include "rs/device/common.h"

ZLOG_TARGET("zeri::rs::channel::stop")

namespace zeri::rs::channel {

// Sends the BYE of one open invitation of the channel and ends it: its receiver (which frees its
// port) and its publisher stop before the reply; a port only reserved goes back at once.
net::Task<net::Response> shutdown_stream(net::Request& req) {
    constexpr std::string_view kFailed = "close invite session fail,internal error!";
    const std::string device_id = device::id_param(req, "device_id");
    const std::string channel_id = device::id_param(req, "channel_id");
    const auto g = gb28181::down::gateway_settings();
    if (!g) co_return net::reply_message(500, kFailed);

    // Ids reach SIP only from the record, whose ids the INVITE's builder checked.
    std::map<std::string, gb28181::down::InviteInfo, std::less<>> calls;
    {
        auto& list = gb28181::down::GB28181_INVITE_CALLID_LIST();
        std::lock_guard lock(list.mu);
        calls = list.calls;
    }
    auto found = std::find_if(calls.begin(), calls.end(), [&](const auto& entry) {
        return entry.second.device_id == device_id && entry.second.channel_id == channel_id;
    });
    if (found == calls.end()) co_return net::reply_message(500, "can not find the invite session!");
    const auto& [call_id, info] = *found;

    auto bye = gb28181::down::make_bye(call_id, info.from_tag, info.to_tag, g->sip_host, g->sip_port, info.channel_id,
                                       std::string_view(info.channel_id).substr(0, 10), g->server_id, g->domain_id);
    if (!bye) {
        ZLOG_WARN("meet exception when generate bye request : {}", bye.error());
        co_return net::reply_message(500, kFailed);
    }
    const std::string text = bye->to_string();
    const auto target = device::device_address(device_id);
    if (!target) co_return net::reply_message(404, "the device is not exist");
    if (auto sent = gb28181::down::send(text, *target, g->local_text, g->is_debug); !sent) {
        ZLOG_WARN("meet exception when send bye request : {}", sent.error());
        co_return net::reply_message(500, kFailed);
    }
    ZLOG_INFO("success send bye, channel_id = {}", channel_id);
    // Only now: every failure above leaves the invitation for another try. The reply waits until
    // its receiver and publisher have ended, so that the channel can be invited again at once.
    (void)co_await gb28181::down::end_invitation(call_id);
    ZLOG_INFO("remove call id {}", call_id);
    co_return net::reply_message(200, "shutdown invite session success!");
}

}  // namespace zeri::rs::channel
