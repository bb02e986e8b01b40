// What the host tells about itself: names, memory, processors, processes. Each query can fail
// on its own; the readers of /proc and /etc texts are split out so they can be checked alone.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::cs::server {

// Amounts in kibibytes, as /proc/meminfo gives them.
struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::uint64_t avail = 0;
    std::uint64_t buffers = 0;
    std::uint64_t cached = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

struct OsRelease {
    std::optional<std::string> pretty_name;
};

// The platform queries; a function answering nullopt is a failed query.
struct HostReader {
    std::function<std::optional<std::string>()> hostname;
    std::function<std::optional<std::string>()> os_type;
    std::function<std::optional<std::string>()> machine;
    std::function<std::optional<OsRelease>()> os_release;
    std::function<std::optional<MemInfo>()> mem_info;
    std::function<std::optional<std::uint32_t>()> cpu_num;
    std::function<std::optional<std::uint64_t>()> cpu_speed_mhz;
    std::function<std::optional<std::uint64_t>()> proc_total;
};

// The reader of this host: uname, gethostname, /etc/os-release, /proc.
HostReader system_reader();

// /proc/meminfo text; nullopt without a MemTotal line. Lines missing otherwise read as 0.
std::optional<MemInfo> parse_meminfo(std::string_view text);
// os-release text (KEY=value lines, values optionally quoted).
OsRelease parse_os_release(std::string_view text);
// The first "cpu MHz" of /proc/cpuinfo, cut to whole MHz.
std::optional<std::uint64_t> parse_cpu_mhz(std::string_view cpuinfo);

}  // namespace zeri::cs::server
