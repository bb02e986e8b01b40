/*
 * Thins out timestamped pictures and keeps a copy of the newest under a fixed name. A periodic
 * task takes the applications from the registry, reads folder and age limit from the `snapshot`
 * section, and works through the stream folders one at a time. In a folder a single pass holds
 * back the newest name seen so far and sends the others to the age check, so a stream that has
 * stopped still keeps its last picture. File errors are logged or skipped and the run goes on.
 */
#include "engine/snapshot.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/registry.h"
#include "core/date.h"
#include "core/runtime.h"
#include "logger/log.h"
#include "util/files.h"
#include "util/names.h"

ZLOG_TARGET("zeri")

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace zeri::engine {
namespace {

constexpr std::size_t kNameSize = 32;  // "snapshot_" YYYYMMDD_HHMMSS "_" mmm "." ext

// The length is what makes the fixed offsets below valid: the time starts at 9, the extension at
// 29. The digits are not looked at here; `judge` keeps a name whose time does not read.
bool is_snapshot_name(std::string_view n) {
    return n.size() == kNameSize && n.starts_with("snapshot_20") && (n.ends_with(".jpg") || n.ends_with(".png"));
}

using util::for_each_named;

// Only a name whose time reads and lies more than the limit back goes.
void judge(const std::string& folder, const std::string& name, std::uint64_t limit_secs, const SnapshotClock& now) {
    auto then = core::get_date_time_from_yyyymmdd_hhmmss(std::string_view(name).substr(9, 15));
    if (!then) return;
    const std::int64_t now_secs =
        std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
    // A time ahead of the clock is kept, which also stops the unsigned difference below from
    // wrapping. With a limit of 300 s, a picture 300 s old stays and one of 301 s goes.
    if (*then > now_secs) return;
    if (static_cast<std::uint64_t>(now_secs) - static_cast<std::uint64_t>(*then) <= limit_secs) return;
    const std::string path = folder + "/" + name;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) ZLOG_WARN("delete history snapshot file fail : {}", path);
}

void prune_stream_folder(const std::string& folder, std::uint64_t limit_secs, const SnapshotClock& now) {
    std::optional<std::string> newest;
    for_each_named(folder, [&](const fs::directory_entry& e, const std::string& name) {
        std::error_code ec;
        if (e.is_directory(ec) || ec || !is_snapshot_name(name)) return;
        if (!newest) {
            newest = name;
            return;
        }
        // Same shape throughout, so byte order is time order; the newest is never judged.
        if (name > *newest) {
            // The name held back so far has lost its place, so it is judged now.
            std::string older = std::exchange(*newest, name);
            judge(folder, older, limit_secs, now);
        } else {
            judge(folder, name, limit_secs, now);
        }
    });
    if (!newest) return;
    // A fixed name lets players fetch the latest picture without listing the folder.
    const std::string src = folder + "/" + *newest;
    const std::string dst = folder + "/snapshot." + newest->substr(29);
    std::error_code ec;
    // From the second run on the copy exists, and without overwriting the call would fail. Its
    // short name fails `is_snapshot_name`, so it is never pruned.
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) ZLOG_WARN("copy latest snapshot file fail : {}", src);
}

}  // namespace

void snapshot_timestamp(const std::string& app_folder, std::string_view separator, std::uint64_t limit_secs,
                        const SnapshotClock& now) {
    for_each_named(app_folder, [&](const fs::directory_entry& e, const std::string& stream) {
        std::error_code ec;
        if (!e.is_directory(ec)) return;
        prune_stream_folder(app_folder + std::string(separator) + stream, limit_secs, now);
    });
}

void snapshot_run_once(const SnapshotClock& now) {
    // A copy of the registry: no lock is held while the folders are worked on.
    const auto apps = common::APP_CONF_LIST().snapshot();
    for (const auto& [name, doc] : apps) {
        const auto* section_v = doc.if_contains("snapshot");
        if (!section_v || !section_v->is_object()) continue;
        const auto& section = section_v->get_object();

        const auto* path = section.if_contains("path");
        if (!path || !path->is_string()) continue;
        const std::string app_folder = std::string(path->get_string()) + "/" + name;

        const auto* strategy = section.if_contains("strategy");
        if (!strategy || !strategy->is_string() || strategy->get_string() != "Timestamp") continue;

        const auto* minutes_v = section.if_contains("max_storage_minute_time");
        std::uint64_t minutes;
        // A JSON integer may be held signed or unsigned, so both are taken. Negative, fractional
        // or missing minutes skip the application; there is no default limit.
        if (minutes_v && minutes_v->is_uint64())
            minutes = minutes_v->get_uint64();
        else if (minutes_v && minutes_v->is_int64() && minutes_v->get_int64() >= 0)
            minutes = static_cast<std::uint64_t>(minutes_v->get_int64());
        else
            continue;
        std::uint64_t limit_secs;
        // 5 minutes become 300 s; a product too large for 64 bits becomes the largest limit, under
        // which nothing is old enough to go.
        if (__builtin_mul_overflow(minutes, std::uint64_t{60}, &limit_secs)) limit_secs = UINT64_MAX;

        snapshot_timestamp(app_folder, "/", limit_secs, now);
    }
}

void snapshot_rolling_file() {
    runtime::every(std::chrono::seconds(60), std::nullopt, []() -> runtime::Task<void> {
        snapshot_run_once();
        co_return;
    });
}

}  // namespace zeri::engine
