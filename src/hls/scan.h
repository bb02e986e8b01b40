// The video-on-demand storage scan: which TS files exist and when each last changed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zeri::hls {

struct TsFileEntry {
    std::filesystem::file_time_type modified;
    std::uint32_t segment_duration_ms = 0;
};

// Runs at once and then every `scan_interval_s` seconds until the process ends.
void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval_s, std::uint32_t segment_duration_ms,
                  std::uint32_t max_count_detect_packet, std::uint32_t skip_packet_pace);

// One walk of `storage_dir`: every ".ts" file below it whose modification time changed gets a
// fresh cache entry. Returns how many entries were (re)built.
std::size_t scan_storage_once(const std::filesystem::path& storage_dir, std::uint32_t segment_duration_ms);

std::optional<TsFileEntry> cached_ts_file(const std::filesystem::path& path);

}  // namespace zeri::hls
