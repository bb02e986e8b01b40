// conf/vlive.json as start-up reads it: the RTMP target of the file publishers and the plans of
// every enabled channel. The configuration server's routes own the rest of the file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vlive/plans.h"

namespace zeri::vlive {

// `rtmp` of conf/vlive.json, read once at start-up.
struct RtmpTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1935;
    std::uint32_t connect_timeout_ms = 4000;
    std::uint32_t reconnect_interval_ms = 2000;
    bool operator==(const RtmpTarget&) const = default;
};

// Puts the plans of every channel whose `enable` is not the boolean false into VLIVE_PLAN_LIST
// and gives the RTMP target; nullopt, and nothing loaded, when the file cannot be read or is no
// JSON.
std::optional<RtmpTarget> load_conf(const std::filesystem::path& path = conf_file());

}  // namespace zeri::vlive
