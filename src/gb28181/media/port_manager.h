// The media port pool: every invited channel streams to a UDP port of its own from the configured
// range. A port is reserved when an invitation takes it, in use while its receiver runs, and free
// again when the receiver ends (or the invitation is refused or given up).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zeri::gb28181::media {

struct PortRange {
    std::uint16_t first = 6970;
    std::uint16_t last = 19999;
    bool operator==(const PortRange&) const = default;
};
// "<first>_<last>"; a part that does not read as a 16-bit number gives its default.
PortRange parse_port_range(std::string_view text);

class PortPool {
public:
    // The lowest free port of the range at a step of 4 from `first`, now reserved; nullopt (and a
    // warning) when the range is used up.
    std::optional<std::uint16_t> allocate(std::uint16_t first, std::uint16_t last);
    // Reserved -> in use.
    void occupy(std::uint16_t port);
    // In use -> free.
    void free(std::uint16_t port);
    // Reserved -> free.
    void free_ready(std::uint16_t port);

    std::vector<std::uint16_t> reserved() const;
    std::vector<std::uint16_t> in_use() const;

private:
    mutable std::mutex mu_;  // one lock for both lists: no lock order to keep
    std::vector<std::uint16_t> ready_;
    std::vector<std::uint16_t> used_;
};

// The process-wide pool.
PortPool& GB28181_MEDIA_UDP_PORTS();
std::optional<std::uint16_t> allocate(std::uint16_t first, std::uint16_t last);
void occupy(std::uint16_t port);
void free(std::uint16_t port);
void free_ready(std::uint16_t port);

}  // namespace zeri::gb28181::media
