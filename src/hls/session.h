// Idle playback sessions are dropped here; the sessions themselves are a common registry.
#pragma once
#include "common/vod_session.h"
#include "core/context.h"

namespace zeri::hls {
// Runs at once and then every `periods.vod_session_sweep` until the process ends, dropping the
// sessions idle for `periods.vod_session_idle`.
void remove_vod_timeout_session(const core::Periods& periods);
}  // namespace zeri::hls
