#include <chrono>

#include "core/runtime.h"
#include "gb28181/down/timed_task.h"

namespace zeri::gb28181::down::timed_task {

void start_update_device() {
    // Device state ageing comes with registration and keep-alive.
    runtime::every(std::chrono::seconds(60), std::nullopt, []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::down::timed_task
