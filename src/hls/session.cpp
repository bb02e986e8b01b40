/*
 * Hands the runtime a periodic task that sweeps the common session registry, using the idle limit
 * copied at registration.
 */
#include "hls/session.h"

#include "core/runtime.h"

namespace zeri::hls {

void remove_vod_timeout_session(const core::Periods& periods) {
    runtime::every(periods.vod_session_sweep, std::nullopt, [idle = periods.vod_session_idle]() -> runtime::Task<void> {
        common::VOD_SESSION_LIST().remove_idle(std::chrono::steady_clock::now(), idle);
        co_return;
    });
}

}  // namespace zeri::hls
