#include "hls/scan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include "core/runtime.h"

namespace zeri::hls {
namespace {

struct TsCache {
    std::mutex mu;
    std::map<std::filesystem::path, TsFileEntry> files;
};

TsCache& ts_cache() {
    static TsCache cache;
    return cache;
}

}  // namespace

std::size_t scan_storage_once(const std::filesystem::path& storage_dir, std::uint32_t segment_duration_ms) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(storage_dir, fs::directory_options::skip_permission_denied, ec);
    std::size_t rebuilt = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code file_ec;
        if (!entry.is_regular_file(file_ec) || entry.path().extension() != ".ts") continue;
        const auto modified = entry.last_write_time(file_ec);
        if (file_ec) continue;
        auto& cache = ts_cache();
        std::lock_guard lock(cache.mu);
        auto [pos, inserted] = cache.files.try_emplace(entry.path());
        if (!inserted && pos->second.modified == modified && pos->second.segment_duration_ms == segment_duration_ms)
            continue;
        // The TS index (packets, segment list) is built here once the TS reader lands.
        pos->second = TsFileEntry{modified, segment_duration_ms};
        ++rebuilt;
    }
    return rebuilt;
}

std::optional<TsFileEntry> cached_ts_file(const std::filesystem::path& path) {
    auto& cache = ts_cache();
    std::lock_guard lock(cache.mu);
    auto it = cache.files.find(path);
    if (it == cache.files.end()) return std::nullopt;
    return it->second;
}

void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval_s, std::uint32_t segment_duration_ms,
                  [[maybe_unused]] std::uint32_t max_count_detect_packet,
                  [[maybe_unused]] std::uint32_t skip_packet_pace) {
    // A period in milliseconds must fit 64 bits; a century between scans is as good as never.
    constexpr std::uint64_t kLongestInterval = 100ull * 365 * 24 * 3600;
    const auto period = std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(scan_interval_s, 1, kLongestInterval)));
    runtime::every(period, std::nullopt,
                   [dir = std::filesystem::path(std::move(storage_dir)), segment_duration_ms]() -> runtime::Task<void> {
                       scan_storage_once(dir, segment_duration_ms);
                       co_return;
                   });
}

}  // namespace zeri::hls
