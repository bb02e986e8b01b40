// Start-up of the media services that run without a request: virtual live channels and the
// GB28181 gateway with its cascade.
#pragma once
#include <filesystem>

#include "core/context.h"
#include "vlive/conf.h"

namespace zeri::startup {

// Loads the plans of conf/vlive.json and starts the scheduler with the file publishers; neither
// happens when the file cannot be read or is no JSON.
void start_vlive(const std::filesystem::path& path = vlive::conf_file());

// Reads conf/gb28181.json and, when enabled, binds and starts the gateway and the cascade, their
// timers at `periods`.
void start_gb28181(const core::Periods& periods);

}  // namespace zeri::startup
