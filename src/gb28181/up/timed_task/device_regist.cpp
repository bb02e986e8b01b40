#include <chrono>

#include "core/runtime.h"
#include "gb28181/config/config.h"
#include "gb28181/up/timed_task.h"
#include "logger/log.h"

namespace zeri::gb28181::up::timed_task {
ZLOG_TARGET("zeri::gb28181::up::timed_task::device_regist");

void start_device_regist() {
    const auto* conf = config::GB28181_CONF.get();
    if (!conf || !conf->cascade) {
        ZLOG_WARN("the cascade setting of GB28181 is not loaded, the register timer does not run");
        return;
    }
    // REGISTER towards the superior platform comes with the cascade signalling.
    runtime::every(std::chrono::seconds(conf->cascade->regist_retry_interval), std::nullopt,
                   []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::up::timed_task
