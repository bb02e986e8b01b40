#include <chrono>

#include "core/runtime.h"
#include "gb28181/up/timed_task.h"

namespace zeri::gb28181::up::timed_task {

void start_alloc_device_id() {
    // Renumbering of local channels comes with the cascade catalog.
    runtime::every(std::chrono::seconds(10), std::nullopt, []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::up::timed_task
