#include <chrono>

#include "core/runtime.h"
#include "gb28181/config/config.h"
#include "gb28181/up/timed_task.h"
#include "logger/log.h"

namespace zeri::gb28181::up::timed_task {
ZLOG_TARGET("zeri::gb28181::up::timed_task::keep_alive");

void start_keep_alive() {
    const auto* conf = config::GB28181_CONF.get();
    if (!conf || !conf->cascade) {
        ZLOG_WARN("the cascade setting of GB28181 is not loaded, the keep-alive timer does not run");
        return;
    }
    // Keep-alive messages come with the cascade signalling.
    runtime::every(std::chrono::seconds(conf->cascade->keep_alive_interval), std::nullopt,
                   []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::up::timed_task
