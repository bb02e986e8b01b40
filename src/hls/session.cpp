#include "hls/session.h"

#include "core/runtime.h"

namespace zeri::hls {

void remove_vod_timeout_session() {
    runtime::every(std::chrono::seconds(2), std::nullopt, []() -> runtime::Task<void> {
        common::VOD_SESSION_LIST().remove_idle(std::chrono::steady_clock::now());
        co_return;
    });
}

}  // namespace zeri::hls
