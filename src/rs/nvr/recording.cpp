/*
 * Lists and prunes the recording tree on disk, judging age by directory and file names, not by
 * file times. get_file_list walks one stream from publish to record-start directory to segment and
 * lets ListingRule choose at each level. prune_recordings turns an application's max_days into a
 * cutoff instant and hands its streams to prune_stream, which deletes what lies before it.
 * Deletion goes through open descriptors, each directory opened relative to its parent, while the
 * paths passed beside them serve the log. remove_history schedules that pass daily.
 */
#include "rs/nvr/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>

#include "common/registry.h"
#include "core/date.h"
#include "core/runtime.h"
#include "logger/log.h"
#include "rs/nvr/names.h"
#include "util/files.h"
#include "util/paths.h"

ZLOG_FILE_TARGET()

namespace zeri::rs::nvr {

namespace {

namespace fs = std::filesystem;

// With the error code, an entry that cannot be examined, such as one deleted during the listing,
// counts as no directory instead of throwing.
bool is_dir(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
}

// A directory of its own below the open `dir`: a link is never taken for one, so no pass leaves
// the tree through it, and every later step is made relative to what was opened here.
util::Fd open_real_dir(int dir, const std::string& name) {
    return util::Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `name` of the open `dir` goes whole; `p` is its path for the log. A link goes as a link.
void remove_tree(int dir, const std::string& name, const fs::path& p) {
    const auto removed = util::remove_beneath(dir, name);
    // gone already is gone
    if (!removed && removed.error() != ENOENT) {
        ZLOG_WARN("delete old directory fail {}", p.string());
        return;
    }
    ZLOG_INFO("remove old recording directory : {}", p.string());
}

// Nothing means no pruning for that application, so a missing, negative or non-integer max_days
// keeps its recordings. 0 is valid and puts the cutoff at the current time; values beyond the
// signed range are capped.
std::optional<std::int64_t> retention_days(const boost::json::object& doc) {
    const auto* rec = doc.if_contains("record");
    if (!rec || !rec->is_object()) return std::nullopt;
    const auto* days = rec->as_object().if_contains("max_days");
    if (!days) return std::nullopt;
    if (days->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(days->as_uint64(), INT64_MAX));
    if (days->is_int64() && days->as_int64() >= 0) return days->as_int64();
    return std::nullopt;
}

// A publish that began before the cutoff may run past it, so the latest such one is spared as the
// candidate and the earlier ones go whole. With a cutoff of 100 and starts met as 40, 70, 60: 40
// becomes the candidate, 70 replaces it and 40 is removed, 60 is removed, 70 stays.
void prune_stream(int stream, const fs::path& stream_dir, std::int64_t cutoff) {
    std::optional<std::pair<std::int64_t, std::string>> candidate;
    util::for_each_named_at(stream, [&](const std::string& name) {
        const auto t = get_date_time_from_publish_time(name);
        if (!t || *t >= cutoff) return;
        if (*t > (candidate ? candidate->first : 0)) {
            if (candidate) remove_tree(stream, candidate->second, stream_dir / candidate->second);
            candidate = std::pair{*t, name};
        } else {
            remove_tree(stream, name, stream_dir / name);
        }
    });
    if (!candidate) return;
    const util::Fd publish = open_real_dir(stream, candidate->second);
    if (!publish) return;
    const fs::path publish_dir = stream_dir / candidate->second;
    // Set by any entry, also one deleted just below, so a publish emptied in this pass keeps its
    // directory until a later pass.
    bool any = false;
    util::for_each_named_at(publish.get(), [&](const std::string& name) {
        any = true;
        const auto r = get_date_time_from_record_start_time(name);
        // An hour is allowed for what the directory holds: one from 10:00 stays at a cutoff of
        // 11:00 sharp and goes once the cutoff is later.
        if (r && *r + 3600000 < cutoff) remove_tree(publish.get(), name, publish_dir / name);
    });
    if (!any) {
        // an empty directory only, and only the one below this stream
        if (::unlinkat(stream, candidate->second.c_str(), AT_REMOVEDIR) != 0)
            ZLOG_WARN("delete empty directory fail {}", publish_dir.string());
        else
            ZLOG_INFO("remove empty recording directory : {}", publish_dir.string());
    }
}

}  // namespace

std::vector<std::string> get_file_list(const std::string& dir, std::string_view extension, std::int64_t start_time,
                                       std::int64_t end_time) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};

    const ListingRule rule(start_time, end_time, extension);
    std::vector<std::string> candidates;
    std::vector<std::int64_t> starts;
    util::for_each_named(dir, [&](const fs::directory_entry& e, const std::string& name) {
        if (!is_dir(e)) return;
        const auto t = get_date_time_from_publish_time(name);
        if (!t) return;
        // Both vectors grow together, so index i below means the same directory in each. The rule
        // needs the starts complete, since the latest one before the window is known only then.
        candidates.push_back(dir + "/" + name);
        starts.push_back(*t);
    });
    const auto opened = rule.publishes(starts);
    std::vector<std::string> publishes;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (opened[i]) publishes.push_back(std::move(candidates[i]));

    std::vector<std::string> files;
    for (const auto& publish : publishes) {
        util::for_each_named(publish, [&](const fs::directory_entry& re, const std::string& rname) {
            if (!is_dir(re)) return;
            const auto day = rule.record(rname);
            if (!day) return;
            const std::string record_dir = publish + "/" + rname;
            util::for_each_named(record_dir, [&](const fs::directory_entry& fe, const std::string& fname) {
                if (!is_dir(fe) && rule.segment(*day, fname)) files.push_back(record_dir + "/" + fname);
            });
        });
    }
    // The names are fixed-width with the largest unit first, so byte order is also clock order.
    std::stable_sort(files.begin(), files.end());
    if (!files.empty() || !publishes.empty()) ZLOG_INFO("find record file list, count = {}", files.size());
    return files;
}

void prune_recordings(const std::vector<std::pair<std::string, boost::json::object>>& apps, std::int64_t now_ms) {
    for (const auto& [app, doc] : apps) {
        const auto* rec = doc.if_contains("record");
        const auto* root = rec && rec->is_object() ? rec->as_object().if_contains("path") : nullptr;
        const auto days = retention_days(doc);
        if (!root || !root->is_string() || !days) continue;
        // The product and the difference are both kept from overflowing: 7 days give 604800000 ms,
        // and more than 106751991167 days become the largest span.
        const std::int64_t span = *days > INT64_MAX / 86400000 ? INT64_MAX : *days * 86400000;
        const std::int64_t cutoff = now_ms >= INT64_MIN + span ? now_ms - span : INT64_MIN;

        // Only below the configured root: the application directory must be one of its own there,
        // and every step below is made from the directory opened before it.
        const fs::path root_dir(std::string(root->as_string()));
        if (app.empty() || app.find('/') != std::string::npos || app == "." || app == "..") continue;
        const auto app_fd = util::open_beneath(root_dir, app, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!app_fd) continue;
        const fs::path app_dir = root_dir / app;
        util::for_each_named_at(app_fd->get(), [&](const std::string& name) {
            if (const util::Fd stream = open_real_dir(app_fd->get(), name))
                prune_stream(stream.get(), app_dir / name, cutoff);
        });
    }
}

void remove_history() {
    // The configuration is asked for anew at each run, so a changed max_days or path holds from
    // the next pass.
    runtime::every(std::chrono::hours(24), core::next_local_midnight(), []() -> runtime::Task<void> {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        prune_recordings(common::APP_CONF_LIST().snapshot(), now);
        co_return;
    });
}

}  // namespace zeri::rs::nvr
