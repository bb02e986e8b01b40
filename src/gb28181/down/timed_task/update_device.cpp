#include <chrono>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/sip_register.h"
#include "gb28181/down/timed_task.h"

namespace zeri::gb28181::down::timed_task {

void mark_expired_devices(std::uint64_t now) {
    auto& list = common::GB28181_DEVICE_LIST();
    std::lock_guard lock(list.mu);
    // Unsigned on purpose: an update time in the future counts as run out too.
    for (auto& [id, device] : list.devices)
        if (now - device.update_time > device.expires) device.state = "offline";
}

void start_update_device() {
    runtime::every(std::chrono::seconds(60), std::nullopt, []() -> runtime::Task<void> {
        mark_expired_devices(now_seconds());
        co_return;
    });
}

}  // namespace zeri::gb28181::down::timed_task
