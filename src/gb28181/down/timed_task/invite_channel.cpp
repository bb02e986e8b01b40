/*
 * Starts a timer whose passes ask idle channels to stream. A pass walks a snapshot of the device
 * registry, looks up the channels of each online device and invites, one after another, those that
 * are online, not started and not already invited. The gateway settings are read once at the start
 * and copied into the timer, so later passes keep using them.
 */
#include <chrono>

#include <fmt/format.h>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/invite.h"
#include "gb28181/down/timed_task.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"

namespace zeri::gb28181::down::timed_task {
ZLOG_FILE_TARGET()

namespace {

runtime::Task<void> invite_pass(Gateway g, std::chrono::milliseconds answer_limit) {
    ZLOG_INFO("invite channel every 5 seconds");
    for (const auto& device : common::GB28181_DEVICE_LIST().snapshot()) {
        ZLOG_INFO("find device id ={}", device.device_id);
        if (device.state != "online") continue;
        const auto target = fmt::format("{}:{}", device.external_ip, device.external_port);
        // As they stood when the pass came to the device, as a copy would be.
        const auto channels = common::GB28181_CHANNEL_LIST().find(device.device_id);
        // The null test sits in the loop condition, so a device without a channel list is simply
        // passed over.
        for (std::size_t i = 0; channels && i < channels->size(); ++i) {
            const std::string channel_id(channels->table->id(i));
            ZLOG_INFO("find channel id ={}", channel_id);
            // Channel status is compared in upper case, device state above in lower case; the two
            // are different texts.
            if (channels->table->status(i) != "ONLINE" || channels->started[i]) continue;
            // One invitation per channel at a time: a pending one is waited for, not repeated.
            if (has_invitation(device.device_id, channel_id)) continue;
            // A failure is only logged: the pass goes on to the next channel, and a later pass can
            // try this one again.
            auto sent = co_await start_invitation(g, device.device_id, channel_id, target, answer_limit);
            if (!sent)
                ZLOG_WARN("meet exception when send invite request : {}", sent.error().text);
            else
                ZLOG_INFO("success send invite request,device_id = {} and channel_id = {}", device.device_id, channel_id);
        }
    }
}

}  // namespace

void start_invite_channel(std::chrono::milliseconds period, std::chrono::milliseconds answer_limit) {
    const auto g = gateway_settings();
    // Without settings the timer is not started at all, and nothing here tries again later.
    if (!g) {
        ZLOG_WARN("can not get gbconfig in invite channel task");
        return;
    }
    runtime::every(period, std::nullopt,
                   [g = *g, answer_limit]() -> runtime::Task<void> { co_await invite_pass(g, answer_limit); });
}

}  // namespace zeri::gb28181::down::timed_task
