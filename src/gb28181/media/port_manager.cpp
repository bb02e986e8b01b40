/*
 * Hands out UDP ports from a range and keeps each in one of two lists, ready_ for reserved and
 * used_ for in use; a port in neither counts as free. allocate reserves, occupy moves a port on,
 * and free and free_ready each clear one list. Each method holds mu_ for its whole step, and the
 * free functions at the end work on one pool shared by the process.
 */
#include "gb28181/media/port_manager.h"

#include <algorithm>
#include <charconv>

#include "logger/log.h"

ZLOG_TARGET("zeri::media::port_manager");

namespace zeri::gb28181::media {

namespace {

// from_chars takes no leading plus, so one is removed first. The whole text must be used up:
// "+6970" gives 6970, while "6970x", "70000" and an empty text give nothing.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

void erase_all(std::vector<std::uint16_t>& list, std::uint16_t port) { std::erase(list, port); }

}  // namespace

// Splits at the first underscore, and each part falls back alone: "7000_abc" gives 7000 and 19999.
// Without an underscore both defaults stand. A first port above the last is not refused here, but
// allocate gives nothing for it.
PortRange parse_port_range(std::string_view text) {
    PortRange range;
    const std::size_t at = text.find('_');
    if (at == std::string_view::npos) return range;
    range.first = read_port(text.substr(0, at)).value_or(PortRange{}.first);
    range.last = read_port(text.substr(at + 1)).value_or(PortRange{}.last);
    return range;
}

std::optional<std::uint16_t> PortPool::allocate(std::uint16_t first, std::uint16_t last) {
    std::lock_guard lock(mu_);
    // 32-bit arithmetic: a step past 65535 is past the range, never a wrap to its bottom. Ports
    // outside the range (a range changed since) take no part in it.
    std::vector<std::uint32_t> taken;
    for (auto p : used_)
        if (p >= first && p <= last) taken.push_back(p);
    for (auto p : ready_)
        if (p >= first && p <= last) taken.push_back(p);
    // The search below needs a sorted list, and its first and last entries are read as the lowest
    // and highest port taken.
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());

    std::uint32_t candidate = first;
    if (taken.size() == 1 || (!taken.empty() && taken.front() <= first)) {
        candidate = taken.back() + 4;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            // Looks for the first gap 4 above a taken port: with 6970, 6974 and 6982 taken, 6974
            // is skipped and 6978 chosen. Behind the highest port there is always one, which the
            // range check then judges.
            const std::uint32_t next = taken[i] + 4;
            if (!std::binary_search(taken.begin(), taken.end(), next)) {
                candidate = next;
                break;
            }
        }
    }
    if (candidate > last || first > last) {
        ZLOG_WARN("udp port reach to the end udp port {}", candidate);
        return std::nullopt;
    }
    // Reserved before the lock is released, so two callers cannot be given the same port. The
    // range check has already made sure that the cast loses nothing.
    ready_.push_back(static_cast<std::uint16_t>(candidate));
    return static_cast<std::uint16_t>(candidate);
}

// Both lists change under one lock, so the port never looks free in between. It need not have been
// reserved before.
void PortPool::occupy(std::uint16_t port) {
    std::lock_guard lock(mu_);
    erase_all(ready_, port);
    used_.push_back(port);
}

void PortPool::free(std::uint16_t port) {
    std::lock_guard lock(mu_);
    // Removes every copy, so one call is enough even after occupy ran twice for the port. A port
    // that is only reserved stays so.
    erase_all(used_, port);
}

void PortPool::free_ready(std::uint16_t port) {
    std::lock_guard lock(mu_);
    erase_all(ready_, port);
}

std::vector<std::uint16_t> PortPool::reserved() const {
    std::lock_guard lock(mu_);
    return ready_;
}

std::vector<std::uint16_t> PortPool::in_use() const {
    std::lock_guard lock(mu_);
    return used_;
}

PortPool& GB28181_MEDIA_UDP_PORTS() {
    static PortPool pool;
    return pool;
}

std::optional<std::uint16_t> allocate(std::uint16_t first, std::uint16_t last) {
    return GB28181_MEDIA_UDP_PORTS().allocate(first, last);
}
void occupy(std::uint16_t port) { GB28181_MEDIA_UDP_PORTS().occupy(port); }
void free(std::uint16_t port) { GB28181_MEDIA_UDP_PORTS().free(port); }
void free_ready(std::uint16_t port) { GB28181_MEDIA_UDP_PORTS().free_ready(port); }

}  // namespace zeri::gb28181::media
