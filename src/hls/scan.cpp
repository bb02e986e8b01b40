#include "hls/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "file_format/file.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"
#include "logger/log.h"
#include "util/files.h"

ZLOG_TARGET("zeri")

namespace zeri::hls {

namespace {

namespace ts = file_format::ts;

// A directory by identity, whatever path led to it.
struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

void rebuild(const std::string& path, const TsScanSettings& settings) {
    auto file = file_format::MediaFile::open(path);
    if (!file) {
        ZLOG_ERROR("can not open media file : {}", path);
        return;
    }
    // Taken before the file is read: a change while it is read makes the entry miss next time.
    const auto identity = file->identity();
    if (!identity) return;
    ZLOG_INFO("start to make segment list for the file {}", path);
    auto psi = ts::parse_psi(*file, settings.max_count_detect_packet);
    if (!psi) return;
    ts::add_psi_to_cache(path, *identity, psi->psi);
    auto segments = ts::read_segments(*file, psi->video_pid, psi->first_video_packet, settings.skip_packet_pace,
                                      settings.segment_duration, settings.max_count_detect_packet);
    if (!segments) return;
    ts::add_segments_to_cache(path, *identity, std::move(*segments));
    ZLOG_INFO("end to make segment list for the file {}", path);
}

bool is_ts_name(std::string_view name) { return name.ends_with(".ts"); }

void scan_file(const std::string& path, const struct stat& st, const TsScanSettings& settings) {
    if (ts::get_psi(path, file_format::identity_of(st))) return;
    rebuild(path, settings);
}

void walk(const std::string& dir, const TsScanSettings& settings, std::vector<DirId>& on_path) {
    util::for_each_named(dir, [&](const auto&, const std::string& name) {
        const std::string path = dir + "/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return;  // a dangling link or a vanished entry
        if (S_ISREG(st.st_mode)) {
            if (is_ts_name(name)) scan_file(path, st, settings);
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
        const DirId id{st.st_dev, st.st_ino};
        if (std::ranges::find(on_path, id) != on_path.end()) return;  // a link back up the tree
        on_path.push_back(id);
        walk(path, settings, on_path);
        on_path.pop_back();
    });
}

}  // namespace

void recursion_scan_ts_file(const std::string& dir, const TsScanSettings& settings) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return;
    std::vector<DirId> on_path{{st.st_dev, st.st_ino}};
    walk(dir, settings, on_path);
}

void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval, TsScanSettings settings) {
    // A period in milliseconds must fit 64 bits; a century between walks is as good as never.
    constexpr std::uint64_t kLongestInterval = 100ull * 365 * 24 * 3600;
    const auto period =
        std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(scan_interval, 1, kLongestInterval)));
    runtime::every(period, std::nullopt, [dir = std::move(storage_dir), settings]() -> runtime::Task<void> {
        recursion_scan_ts_file(dir, settings);
        co_return;
    });
}

}  // namespace zeri::hls
