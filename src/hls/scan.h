// The storage scan of a video-on-demand application: every TS file below its storage directory
// gets its PSI and segment list built ahead of the first playlist request, and rebuilt when the
// file changes.
#pragma once
#include <cstdint>
#include <string>

namespace zeri::hls {

struct TsScanSettings {
    std::uint32_t segment_duration = 10000;  // ms, the cutter's target
    std::uint32_t max_count_detect_packet = 20000;
    std::uint32_t skip_packet_pace = 2000;
};

// Walks `storage_dir` at once and then every `scan_interval` seconds, on the main runtime, until
// the process ends.
void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval, TsScanSettings settings);

// One walk of the tree below `dir`: a "*.ts" file without PSI cached for it as it is now (by its
// identity) is read again into both caches. Directories are followed through links, but never
// into one that is already on the way down.
void recursion_scan_ts_file(const std::string& dir, const TsScanSettings& settings);

}  // namespace zeri::hls
