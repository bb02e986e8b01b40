/*
 * Starts a timer that asks the online devices for their channel lists. A pass builds one query per
 * device in a snapshot of the registry and sends it to the address the device registered from.
 * Success means only that the datagram was sent; the catalog comes back later as a MESSAGE.
 */
#include <chrono>

#include <fmt/format.h>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/timed_task.h"
#include "gb28181/down/udp_sender.h"
#include "logger/log.h"

namespace zeri::gb28181::down::timed_task {
ZLOG_FILE_TARGET()

void start_update_catalog() {
    const auto g = gateway_settings();
    if (!g) {
        ZLOG_WARN("can not get gbconfig in update catalog task");
        return;
    }
    // Read once, so the period stays fixed for this timer. A configured 0 is raised to 1 second,
    // which rules out a zero period.
    const auto interval = std::chrono::seconds(std::max<std::uint32_t>(1, config::GB28181_CONF.get()->local.update_channel_interval));
    runtime::every(interval, std::nullopt, [g = *g]() -> runtime::Task<void> {
        // Addresses are copied out; nothing is held while sending.
        for (const auto& device : common::GB28181_DEVICE_LIST().snapshot()) {
            if (device.state != "online") continue;
            // The first 10 characters of the id go along as well: 34020000001320000001 gives
            // 3402000000.
            auto query = make_catalog_query(g.sip_host, g.sip_port, device.device_id, device.device_id.substr(0, 10),
                                            g.server_id, g.domain_id);
            if (!query) {
                ZLOG_WARN("We meet exception when make catalog query request : {}", query.error());
                // One device's failure does not keep the others from being asked.
                continue;
            }
            const auto target = fmt::format("{}:{}", device.external_ip, device.external_port);
            if (auto sent = send(query->to_string(), target, g.local_text, g.is_debug); !sent)
                ZLOG_WARN("meet exception when send catalog query request : {}", sent.error());
            else
                ZLOG_INFO("success send catalog query request,device_id = {}", device.device_id);
        }
        co_return;
    });
}

}  // namespace zeri::gb28181::down::timed_task
