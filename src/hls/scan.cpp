#include "hls/scan.h"

#include <fcntl.h>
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
#include "net/async_mutex.h"
#include "net/blocking.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"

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

// True when both caches hold the file's index.
bool rebuild(int dir, const std::string& name, const std::string& path, const TsScanSettings& settings) {
    auto file = file_format::MediaFile::open_entry(dir, name);
    if (!file) {
        ZLOG_ERROR("can not open media file : {}", path);
        return false;
    }
    // Taken before the file is read: a change while it is read makes the entry miss next time.
    const auto identity = file->identity();
    if (!identity) return false;
    ZLOG_INFO("start to make segment list for the file {}", path);
    auto psi = ts::parse_psi(*file, settings.max_count_detect_packet);
    if (!psi) return false;
    ts::add_psi_to_cache(path, *identity, psi->psi);
    auto segments = ts::read_segments(*file, psi->video_pid, psi->first_video_packet, settings.skip_packet_pace,
                                      settings.segment_duration, settings.max_count_detect_packet);
    if (!segments) return false;
    ts::add_segments_to_cache(path, *identity, std::move(*segments));
    ZLOG_INFO("end to make segment list for the file {}", path);
    return true;
}

bool is_ts_name(std::string_view name) { return name.ends_with(".ts"); }

// The files indexed before this walk, and those found indexed by it.
struct Memory {
    const IndexedFiles& before;
    IndexedFiles now;
};

void scan_file(int dir, const std::string& name, const std::string& path, const struct stat& st,
               const TsScanSettings& settings, Memory& memory) {
    const auto identity = file_format::identity_of(st);
    const auto known = memory.before.by_path.find(path);
    const bool same = known != memory.before.by_path.end() && known->second == identity;
    if (same || ts::get_psi(path, identity) || rebuild(dir, name, path, settings))
        memory.now.by_path.emplace(path, identity);
}

// Every step is taken from a directory already open and no link is followed, so nothing the walk
// opens lies outside the storage directory, whatever is renamed or linked meanwhile.
void walk(int dir, const std::string& dir_path, const TsScanSettings& settings, std::vector<DirId>& on_path,
          Memory& memory) {
    util::for_each_named_at(dir, [&](const std::string& name) {
        const std::string path = dir_path + "/" + name;
        struct stat st{};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // a vanished entry
        if (S_ISREG(st.st_mode)) {
            if (is_ts_name(name)) scan_file(dir, name, path, st, settings, memory);
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
        auto sub = util::open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!sub || ::fstat(sub->get(), &st) != 0) return;
        const DirId id{st.st_dev, st.st_ino};
        if (std::ranges::find(on_path, id) != on_path.end()) return;  // a directory above, mounted below
        on_path.push_back(id);
        walk(sub->get(), path, settings, on_path, memory);
        on_path.pop_back();
    });
}

// Walks of all applications take turns: each holds a thread of the blocking pool, which also
// builds the indexes that playlist requests wait for.
net::AsyncMutex& walk_turn() {
    // Never destroyed: a walk still running at exit lets go of it after statics are gone.
    static auto* turn = new net::AsyncMutex;
    return *turn;
}

}  // namespace

void recursion_scan_ts_file(const std::string& dir, const TsScanSettings& settings, IndexedFiles* indexed) {
    const util::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!root || ::fstat(root.get(), &st) != 0) return;
    std::vector<DirId> on_path{{st.st_dev, st.st_ino}};
    const IndexedFiles none;
    Memory memory{indexed ? *indexed : none, {}};
    walk(root.get(), dir, settings, on_path, memory);
    // Files gone since are forgotten with the walk that no longer found them.
    if (indexed) *indexed = std::move(memory.now);
}

void scan_ts_file(std::string storage_dir, std::uint64_t scan_interval, TsScanSettings settings) {
    // A period in milliseconds must fit 64 bits; a century between walks is as good as never.
    constexpr std::uint64_t kLongestInterval = 100ull * 365 * 24 * 3600;
    const auto period =
        std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(scan_interval, 1, kLongestInterval)));
    // Walks of one application never overlap (each tick awaits its walk), so they share it unlocked.
    auto indexed = std::make_shared<IndexedFiles>();
    runtime::every(period, std::nullopt, [dir = std::move(storage_dir), settings, indexed]() -> runtime::Task<void> {
        const auto turn = co_await walk_turn().lock();
        // Off the runtime: its threads carry the device signalling and the publishers.
        auto walk_once = [dir, settings, indexed] { recursion_scan_ts_file(dir, settings, indexed.get()); };
        co_await net::run_blocking(std::move(walk_once));
    });
}

}  // namespace zeri::hls
