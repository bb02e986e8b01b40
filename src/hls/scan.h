// The storage scan of a video-on-demand application: every TS file below its storage directory
// gets its PSI and segment list built ahead of the first playlist request, and rebuilt when the
// file changes.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "file_format/file.h"

namespace zeri::hls {

struct TsScanSettings {
    std::uint32_t segment_duration = 10000;  // ms, the cutter's target
    std::uint32_t max_count_detect_packet = 20000;
    std::uint32_t skip_packet_pace = 2000;
};

// Walks `storage_dir` at once and then every `scan_interval` seconds until the process ends: timed
// on the main runtime, walked on the blocking pool, one walk of any application at a time.
void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval, TsScanSettings settings);

// The files earlier walks of one application indexed, as they were then. The caches are bounded,
// so a library larger than they are would be read whole again at every walk, and push out what
// players use: a file still as it was is left to be indexed again when it is asked for.
struct IndexedFiles {
    std::unordered_map<std::string, file_format::FileIdentity> by_path;
};

// One walk of the tree below `dir`, on the calling thread: a "*.ts" file without PSI cached for it
// as it is now (by its identity), and not in `indexed` as it is now, is read again into both
// caches. No symbolic link is followed, to a file or a directory, wherever it leads; `dir` itself
// may be one. `indexed` ends the walk holding the files indexed as they are now.
void recursion_scan_ts_file(const std::string& dir, const TsScanSettings& settings, IndexedFiles* indexed = nullptr);

}  // namespace zeri::hls
