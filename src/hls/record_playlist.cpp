// The playlists of a live stream's recordings: which recorded files overlap a time window, their
// URLs below "/darar_nvr" and the playlist text.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/date.h"
#include "hls/number_text.h"
#include "hls/playlist.h"
#include "logger/log.h"
#include "util/files.h"
#include "util/text.h"

namespace zeri::hls {
// Turns a time window into an HLS playlist by reading times out of directory and file names; no
// recorded file is opened. Names are parsed at three levels (publish, record period, file) into
// local calendar fields, which become epoch milliseconds to compare with the window. Matching
// paths are sorted, rewritten into URLs, and their last component is parsed again for the segment
// durations, so the rewrite must leave file names readable. Names that do not parse are skipped
// while listing, but make the playlist builder give up. No state is kept between calls.
ZLOG_TARGET("zeri::hls::playlist");

namespace {

namespace fs = std::filesystem;
using Ms = std::uint64_t;

// One leading '+' is dropped because from_chars does not accept it. The whole text must be digits
// and fit 64 bits: "+5" gives 5, while "", "++5", "5x" and an overflowing number give nullopt.
std::optional<std::uint64_t> unsigned_value(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// Reads the characters [from, to). substr throws when `from` lies past the end, so callers check
// the length of the name first.
std::optional<int> field(std::string_view name, std::size_t from, std::size_t to) {
    return core::parse_field(name.substr(from, to - from), false);
}

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
};

// Epoch milliseconds of a local time; nullopt for an impossible one.
std::optional<std::int64_t> epoch_ms(const LocalTime& t) {
    return core::local_time_ms(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milli);
}

// Splits into the process's local time zone; the milliseconds are carried over from the remainder,
// since std::tm has no place for them.
LocalTime local_of(Ms ms) {
    const auto t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms % 1000)};
}

// Level 1: "YYYYMMDD?HHMMSS?mmm".
std::optional<std::int64_t> publish_time(std::string_view name) {
    // 19 is where the last field ends. The separators at positions 8 and 15 are not checked, and
    // anything after the milliseconds is ignored.
    if (name.size() < 19) return std::nullopt;
    auto y = field(name, 0, 4), mo = field(name, 4, 6), d = field(name, 6, 8), h = field(name, 9, 11),
         mi = field(name, 11, 13), s = field(name, 13, 15), ms = field(name, 16, 19);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    return epoch_ms({*y, *mo, *d, *h, *mi, *s, *ms});
}

// Level 2: "YYYYMMDD?HHMM"; its date is also the date of the files inside.
std::optional<LocalTime> record_start(std::string_view name) {
    if (name.size() < 13) return std::nullopt;
    auto y = field(name, 0, 4), mo = field(name, 4, 6), d = field(name, 6, 8), h = field(name, 9, 11),
         mi = field(name, 11, 13);
    if (!y || !mo || !d || !h || !mi) return std::nullopt;
    return LocalTime{*y, *mo, *d, *h, *mi, 0, 0};
}

struct DayTime {
    int hour, minute, second, milli;
    // 60LL makes the sum 64-bit. 01:00:02.500 gives 3602500.
    std::int64_t ms() const { return ((hour * 60LL + minute) * 60 + second) * 1000 + milli; }
};

// Level 3: "HHMMSS_mmm_HHMMSS_mmm": start and end time of day.
std::optional<std::pair<DayTime, DayTime>> file_times(std::string_view name) {
    if (name.size() < 21) return std::nullopt;
    auto h1 = field(name, 0, 2), m1 = field(name, 2, 4), s1 = field(name, 4, 6), ms1 = field(name, 7, 10);
    auto h2 = field(name, 11, 13), m2 = field(name, 13, 15), s2 = field(name, 15, 17), ms2 = field(name, 18, 21);
    if (!h1 || !m1 || !s1 || !ms1 || !h2 || !m2 || !s2 || !ms2) return std::nullopt;
    DayTime a{*h1, *m1, *s1, *ms1}, b{*h2, *m2, *s2, *ms2};
    // The playlist builder uses these times without a calendar conversion, so the ranges have to
    // be checked here.
    for (const auto& t : {a, b})
        if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return std::pair{a, b};
}

LocalTime next_day(const LocalTime& t) {
    using namespace std::chrono;
    // Going through sys_days rolls over months and years: 2023-12-31 becomes 2024-01-01. It steps
    // a calendar day rather than 24 hours of local time, so a clock change does not shift the
    // date.
    const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    const year_month_day next{sys_days{ymd} + days{1}};
    LocalTime n = t;
    n.year = static_cast<int>(next.year());
    n.month = static_cast<int>(static_cast<unsigned>(next.month()));
    n.day = static_cast<int>(static_cast<unsigned>(next.day()));
    return n;
}

// The error_code overload does not throw on a file system error, which would otherwise end the
// whole listing.
bool is_directory(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
}

}  // namespace

// Parts are taken in order and a later one overrides. A duration counts from the start read so
// far, so start_time has to precede it: "start_time=1000&duration=500" gives (1000, 1500). Unknown
// keys are ignored, and a missing bound stays 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_time_range_from_query_str(std::string_view query) {
    std::uint64_t start = 0, end = 0;
    for (auto part : util::split(query, '&')) {
        const auto eq = part.find('=');
        const auto key = part.substr(0, eq);
        const bool start_key = key == "start_time", end_key = key == "end_time", duration_key = key == "duration";
        if (!start_key && !end_key && !duration_key) continue;
        // Without '=' the whole part was taken as the key, so a bare "start_time" reaches this
        // line.
        if (eq == std::string_view::npos) return std::nullopt;
        const auto value = unsigned_value(part.substr(eq + 1));
        if (!value) return std::nullopt;
        if (start_key) start = *value;
        if (end_key) end = *value;
        if (duration_key) {
            // Tested before adding, since the unsigned sum would wrap round to an end before the
            // start.
            if (*value > UINT64_MAX - start) return std::nullopt;
            end = start + *value;
        }
    }
    return std::pair{start, end};
}

std::vector<std::string> get_ts_list_from_nvr(const std::string& stream_dir, std::uint64_t start, std::uint64_t end) {
    const auto start_local = local_of(start);
    const auto lower_hour = epoch_ms({start_local.year, start_local.month, start_local.day, start_local.hour, 0, 0, 0});
    // Clamped because a larger value would turn negative in the signed comparisons below.
    const auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(start, INT64_MAX));
    const auto e = static_cast<std::int64_t>(std::min<std::uint64_t>(end, INT64_MAX));
    // Record periods from an hour before the start's hour; a period that begins after the end's
    // whole hour but before the end holds files of the window too, so the end itself bounds them.
    const std::int64_t lower = lower_hour ? *lower_hour - 3600000 : s - 7200000;
    const std::int64_t upper = e;

    // Level 1: the publishes in the window, and the latest one that began before it.
    std::vector<std::string> publishes;
    // A publish that began before the window may still have been recording inside it; only the
    // latest such one is kept.
    std::optional<std::pair<std::int64_t, std::string>> before;
    util::for_each_named(stream_dir, [&](const fs::directory_entry& entry, const std::string& name) {
        if (!is_directory(entry)) return;
        const auto t = publish_time(name);
        if (!t) return;
        if (*t >= s && *t <= e) publishes.push_back(name);
        else if (*t < s && (!before || *t > before->first)) before = std::pair{*t, name};
    });
    if (before) publishes.push_back(before->second);

    std::vector<std::string> files;
    for (const auto& publish : publishes) {
        const std::string publish_dir = stream_dir + "/" + publish;
        // Level 2: the record periods near the window.
        util::for_each_named(publish_dir, [&](const fs::directory_entry& rec_entry, const std::string& rec_name) {
            if (!is_directory(rec_entry)) return;
            const auto date = record_start(rec_name);
            if (!date) return;
            const auto t = epoch_ms(*date);
            if (!t || *t < lower || *t > upper) return;
            const std::string record_dir = publish_dir + "/" + rec_name;
            // Level 3: the files that overlap the window, strictly.
            util::for_each_named(record_dir, [&](const fs::directory_entry& file_entry, const std::string& file_name) {
                if (is_directory(file_entry) || !file_name.ends_with(".ts")) return;
                const auto times = file_times(file_name);
                if (!times) return;
                const auto& [from, to] = *times;
                LocalTime a = *date, b = *date;
                a.hour = from.hour, a.minute = from.minute, a.second = from.second, a.milli = from.milli;
                // An end earlier in the day than the start means the file ran past midnight:
                // 235930_000_000030_000 under 20240131 ends on 1 February at 00:00:30.
                if (to.ms() < from.ms()) b = next_day(b);
                b.hour = to.hour, b.minute = to.minute, b.second = to.second, b.milli = to.milli;
                const auto fs_ms = epoch_ms(a), fe_ms = epoch_ms(b);
                if (!fs_ms || !fe_ms) return;
                // A file that ends exactly at the start, or starts exactly at the end, is left
                // out.
                if (*fs_ms < e && s < *fe_ms) files.push_back(record_dir + "/" + file_name);
            });
        });
    }
    // The earlier publish was appended last and directory order is not by time. Date and time
    // fields are zero-padded with the largest unit first, so text order puts them in time order.
    std::stable_sort(files.begin(), files.end());
    ZLOG_INFO("find record file list, count = {}", files.size());
    return files;
}

// With `stream_dir` "/rec/a/b", "/rec/a/b/x/y.ts" becomes "/darar_nvr/<app>/<stream>/x/y.ts". A
// path that does not start with `stream_dir` stays unchanged.
void change_file_path_to_download_url(std::vector<std::string>& list, const std::string& stream_dir,
                                      const std::string& app_name, const std::string& stream_name) {
    for (auto& path : list) {
        if (!path.starts_with(stream_dir)) continue;
        std::string rest = path.substr(stream_dir.size());
        std::replace(rest.begin(), rest.end(), '\\', '/');
        std::string url = "/darar_nvr/" + app_name + "/" + stream_name;
        if (!rest.starts_with('/')) url.push_back('/');
        path = url + rest;
    }
}

std::optional<std::string> make_playlist_from_record_file(std::vector<std::string> urls) {
    // Durations are collected first because the target duration, written ahead of the segments,
    // depends on the longest.
    std::vector<double> durations;
    durations.reserve(urls.size());
    double longest = 0;
    for (const auto& url : urls) {
        const auto slash = url.rfind('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
        const auto times = file_times(name);
        if (!times) return std::nullopt;
        std::int64_t ms = times->second.ms() - times->first.ms();
        // Past midnight the difference is negative: 23:59:50 to 00:00:05 gives -86385000, and a
        // day added makes 15000 ms.
        if (ms < 0) ms += 86400000;
        durations.push_back(static_cast<double>(ms) / 1000.0);
        longest = std::max(longest, durations.back());
    }
    // Players refuse a target below the longest segment; 0 is no target at all.
    const double target = std::max(std::ceil(longest), 1.0);
    std::string text = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:" + number_text(target) +
                       "\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n";
    for (std::size_t i = 0; i < urls.size(); ++i) {
        text += "#EXTINF:" + number_text(durations[i]) + ",\r\n";
        text += urls[i];
        text += "\r\n";
    }
    // Marks the list as complete, so players do not reload it for further segments.
    text += "#EXT-X-ENDLIST";
    return text;
}

std::optional<std::string> record_playlist_text(const std::string& stream_dir, const std::string& app_name,
                                                const std::string& stream_name, std::uint64_t start, std::uint64_t end) {
    auto list = get_ts_list_from_nvr(stream_dir, start, end);
    if (list.empty()) return std::nullopt;
    change_file_path_to_download_url(list, stream_dir, app_name, stream_name);
    // An unreadable name gives an empty text here, distinct from the nullopt above that means no
    // recording overlaps.
    return make_playlist_from_record_file(std::move(list)).value_or("");
}

}  // namespace zeri::hls
