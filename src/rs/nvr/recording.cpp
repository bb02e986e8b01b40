#include "rs/nvr/recording.h"

#include <chrono>

#include "core/runtime.h"

namespace zeri::rs::nvr {

void remove_history() {
    // Pruning by each application's record setting comes with the recording routes.
    runtime::every(std::chrono::hours(24), std::nullopt, []() -> runtime::Task<void> { co_return; });
}

}  // namespace zeri::rs::nvr
