#include <chrono>

#include "core/runtime.h"
#include "gb28181/down/timed_task.h"

namespace zeri::gb28181::down::timed_task {

void start_invite_channel() {
    // Invitations come with the media receivers.
    runtime::every(std::chrono::seconds(5), std::nullopt, []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::gb28181::down::timed_task
