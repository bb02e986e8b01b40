/*
 * Runs an expiry pass over the device registry at a fixed period, so a lapsed registration can go
 * unnoticed for up to about a minute.
 */
#include <chrono>

#include "core/runtime.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/sip_register.h"
#include "gb28181/down/timed_task.h"

namespace zeri::gb28181::down::timed_task {

void mark_expired_devices(std::uint64_t now) {
    common::GB28181_DEVICE_LIST().mark_expired(now);
}

void start_update_device() {
    runtime::every(std::chrono::seconds(60), std::nullopt, []() -> runtime::Task<void> {
        mark_expired_devices(now_seconds());
        co_return;
    });
}

}  // namespace zeri::gb28181::down::timed_task
