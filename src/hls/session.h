// Idle playback sessions are dropped here; the sessions themselves are a common registry.
#pragma once
#include "common/vod_session.h"

namespace zeri::hls {
// Runs at once and then every 2 s until the process ends.
void remove_vod_timeout_session();
}  // namespace zeri::hls
