// Start-up of the media services that run without a request: virtual live channels and the
// GB28181 gateway with its cascade.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zeri::root {

// The RTMP target of the virtual live publishers (`rtmp` of conf/vlive.json).
struct VliveTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1935;
    std::uint32_t connect_timeout_ms = 4000;
    std::uint32_t reconnect_interval_ms = 2000;
};

// Loads the plans of every enabled channel into VLIVE_PLAN_LIST; nullopt (nothing loaded) when
// the file cannot be read or is not JSON.
std::optional<VliveTarget> load_vlive_plans(const std::filesystem::path& path = "conf/vlive.json");

// Loads the plans and starts the scheduler; neither happens when the file is unusable.
void start_vlive(const std::filesystem::path& path = "conf/vlive.json");

// Reads conf/gb28181.json and, when enabled, binds and starts the gateway and the cascade.
void start_gb28181();

}  // namespace zeri::root
