#include <chrono>

#include "core/runtime.h"
#include "gb28181/config/config.h"
#include "gb28181/down/timed_task.h"
#include "logger/log.h"

namespace zeri::gb28181::down::timed_task {
ZLOG_TARGET("zeri::gb28181::down::timed_task::update_catalog");

void start_update_catalog() {
    const auto* conf = config::GB28181_CONF.get();
    if (!conf) {
        ZLOG_WARN("the setting of GB28181 is not loaded, the catalog timer does not run");
        return;
    }
    // Catalog queries come with the device-side sender.
    runtime::every(std::chrono::seconds(conf->local.update_channel_interval), std::nullopt,
                   []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::down::timed_task
