/*
 * Once a day copies the live access and error logs under the date of the day just ended, then
 * deletes what has outlived the retention set in conf/server.json. A run works out one limit in
 * milliseconds and passes it with the current time to three sweeps, over logs, logs/tlv and event.
 * They judge age by the date in a name, not by file times, and keep whatever has no readable date.
 * The copies come first, and an unusable limit skips the sweeps but not the copies.
 */
#include "startup/rolling.h"

#include <ctime>
#include <string>
#include <system_error>

#include "core/date.h"
#include "core/json.h"
#include "core/runtime.h"
#include "logger/log.h"
#include "util/files.h"
#include "util/names.h"

// Reports as the logging facility whose files it turns over.
ZLOG_TARGET("zeri::logger")

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace zeri::startup {
namespace {

constexpr auto kDay = std::chrono::seconds(86'400);
constexpr std::uint64_t kDayMs = 86'400'000;

// The closing dot keeps the live files out of the sweep: "zeri-access.log" does not match,
// "zeri-access.log.2024-05-01" does.
constexpr std::string_view kLogBeginnings[] = {"zeri-access.log.", "zeri-error.log.", "qor-service.log."};
constexpr std::string_view kTlvBegin = "qor_";
constexpr std::string_view kTlvEnd = ".tlv2";

// ---- date readers -----------------------------------------------------------------------

std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Does not check the length: the caller must make sure that pos + count lies within text. A
    // sign or blank fails like any other non-digit.
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Offsets of a four-digit year and a two-digit month and day; {0, 5, 8} steps over the separators
// of "2024-05-01".
struct Fields {
    std::size_t year, month, day;
};

// min_len must reach past the last digit read, here the day's offset + 2. Separators and anything
// after the date are not looked at.
std::optional<std::int64_t> end_of_day(std::string_view text, std::size_t min_len, Fields at) {
    if (text.size() < min_len) return std::nullopt;
    auto y = read_digits(text, at.year, 4);
    auto m = read_digits(text, at.month, 2);
    auto d = read_digits(text, at.day, 2);
    if (!y || !m || !d) return std::nullopt;
    // Age counts from the end of the day. With a limit of 1 day and a run at 00:00:00.000 on 3
    // May, a copy dated 2 May is 1 ms old and stays; one dated 1 May is 86,400,001 ms old and
    // goes.
    return core::local_time_ms(*y, *m, *d, 23, 59, 59, 999);
}

// ---- one run ------------------------------------------------------------------------------

std::int64_t epoch_ms(system_clock::time_point tp) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// "YYYY-MM-DD" of the day that ends at a run made at local midnight.
std::string date_text(system_clock::time_point now) {
    // Rounded down first, since to_time_t leaves open whether fractions are rounded or cut.
    std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now - kDay));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The zero padding matters: the sweep looks for month and day as two digits at fixed offsets.
    return fmt::format("{}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void make_dated_copies(system_clock::time_point now, const fs::path& workdir) {
    const std::string date = date_text(now);
    const std::pair<logger::FileId, const char*> live[] = {{logger::FileId::Access, "zeri-access.log."},
                                                            {logger::FileId::Error, "zeri-error.log."}};
    // A failure is logged and the loop goes on, so one file's trouble does not hold up the other.
    for (const auto& [id, stem] : live) {
        // Copy and truncate happen under the facility's file lock, so no record falls between them;
        // a failed copy leaves the file as it is.
        switch (logger::rotate_file(id, workdir / "logs" / (stem + date))) {
            case logger::RotateResult::Ok: break;
            case logger::RotateResult::CopyFailed: ZLOG_WARN("copy file meet exception"); break;
            case logger::RotateResult::TruncateFailed: ZLOG_WARN("write file meet exception"); break;
        }
    }
}

// The retention in milliseconds, 7 days giving 604,800,000. An unreadable file, a missing key, or
// a negative, fractional or non-numeric value gives nothing, which the caller takes as no deletion
// at all.
std::optional<std::uint64_t> read_limit_ms(const fs::path& workdir) {
    auto doc = json::read_document(workdir / "conf" / "server.json");
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto* log_file = doc->as_object().if_contains("log_file");
    if (!log_file || !log_file->is_object()) return std::nullopt;
    const auto* keep = log_file->as_object().if_contains("keep_max_days");
    if (!keep) return std::nullopt;
    std::uint64_t days;
    if (keep->is_uint64())
        days = keep->get_uint64();
    else if (keep->is_int64() && keep->get_int64() >= 0)
        days = static_cast<std::uint64_t>(keep->get_int64());
    else
        return std::nullopt;
    // A huge retention means "keep everything", not a wrapped-around small one.
    std::uint64_t limit;
    // The product overflows from 213,503,982,335 days on.
    if (__builtin_mul_overflow(days, kDayMs, &limit)) limit = UINT64_MAX;
    return limit;
}

// Equal to the limit stays; a date after now has no age and stays.
bool is_expired(std::int64_t then_ms, std::int64_t now_ms, std::uint64_t limit_ms) {
    // Must come before the subtraction, which is unsigned and would turn a future date into a huge
    // age.
    if (then_ms > now_ms) return false;
    return static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(then_ms) > limit_ms;
}

using util::for_each_named;

bool is_file(const fs::directory_entry& e) {
    // With an error code the test does not throw; an entry that cannot be examined counts as no
    // file and is passed over.
    std::error_code ec;
    return e.is_regular_file(ec);
}

bool is_dir(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
}

// Removes repeats too: "qor_qor_x" without "qor_" is "x". The test for an empty prefix keeps the
// loop from running forever.
std::string_view strip_front(std::string_view s, std::string_view p) {
    while (!p.empty() && s.starts_with(p)) s.remove_prefix(p.size());
    return s;
}

std::string_view strip_back(std::string_view s, std::string_view p) {
    while (!p.empty() && s.ends_with(p)) s.remove_suffix(p.size());
    return s;
}

void sweep_logs(const fs::path& workdir, std::int64_t now_ms, std::uint64_t limit_ms) {
    for_each_named(workdir / "logs", [&](const fs::directory_entry& e, const std::string& name) {
        if (!is_file(e)) return;
        for (std::string_view begin : kLogBeginnings) {
            if (!name.starts_with(begin)) continue;
            auto then = get_date_time_from_log_file_name(strip_front(name, begin));
            if (then && is_expired(*then, now_ms, limit_ms)) {
                std::error_code ec;
                fs::remove(e.path(), ec);
                if (ec) ZLOG_WARN("delete history log file fail : logs/{}", name);
            }
            // The first matching beginning settles the entry, whether it was deleted or kept.
            return;
        }
    });
}

void sweep_tlv(const fs::path& workdir, std::int64_t now_ms, std::uint64_t limit_ms) {
    for_each_named(workdir / "logs" / "tlv", [&](const fs::directory_entry& e, const std::string& name) {
        // Both ends must match, so other files in the directory are left alone.
        if (!is_file(e) || !name.starts_with(kTlvBegin) || !name.ends_with(kTlvEnd)) return;
        auto then = get_date_time_from_tlv_file_name(strip_back(strip_front(name, kTlvBegin), kTlvEnd));
        if (!then || !is_expired(*then, now_ms, limit_ms)) return;
        std::error_code ec;
        fs::remove(e.path(), ec);
        if (ec) ZLOG_WARN("delete history tlv file fail : logs/tlv/{}", name);
    });
}

void sweep_events(const fs::path& workdir, std::int64_t now_ms, std::uint64_t limit_ms) {
    for_each_named(workdir / "event", [&](const fs::directory_entry& app_e, const std::string& app) {
        if (!is_dir(app_e)) return;
        ZLOG_INFO("rolling_log_file, find app name in event directory : {}", app);
        for_each_named(app_e.path(), [&](const fs::directory_entry& stream_e, const std::string& stream) {
            if (!is_dir(stream_e)) return;
            ZLOG_INFO("rolling_log_file, find stream name in event directory : {}/{}", app, stream);
            for_each_named(stream_e.path(), [&](const fs::directory_entry& day_e, const std::string& day) {
                if (!is_dir(day_e)) return;
                auto then = get_date_time_from_yyyymmdd(day);
                if (!then || !is_expired(*then, now_ms, limit_ms)) return;
                std::error_code ec;
                // The day directory goes with all its contents; the stream and application
                // directories above it stay, even when empty.
                fs::remove_all(day_e.path(), ec);
                if (ec) ZLOG_WARN("delete history event directory fail : event/{}/{}/{}", app, stream, day);
            });
        });
    });
}

void sweep_history(system_clock::time_point now, const fs::path& workdir) {
    // Read anew on each run, so a changed keep_max_days takes effect at the next one without a
    // restart.
    auto limit_ms = read_limit_ms(workdir);
    if (!limit_ms) return;
    const std::int64_t now_ms = epoch_ms(now);
    sweep_logs(workdir, now_ms, *limit_ms);
    sweep_tlv(workdir, now_ms, *limit_ms);
    sweep_events(workdir, now_ms, *limit_ms);
}

}  // namespace

std::optional<std::int64_t> get_date_time_from_log_file_name(std::string_view text) {
    return end_of_day(text, 10, {0, 5, 8});
}

std::optional<std::int64_t> get_date_time_from_yyyymmdd(std::string_view text) {
    return end_of_day(text, 8, {0, 4, 6});
}

std::optional<std::int64_t> get_date_time_from_tlv_file_name(std::string_view text) {
    // 19 characters reach up to the last millisecond digit, at offsets 16 to 18. Offsets 8 and 15
    // hold separators of any kind.
    if (text.size() < 19) return std::nullopt;
    auto y = read_digits(text, 0, 4), mo = read_digits(text, 4, 2), d = read_digits(text, 6, 2);
    // "20240501-101530-250" gives 10:15:30.250 on 1 May 2024; unlike the day readers, this one
    // keeps the time of day.
    auto h = read_digits(text, 9, 2), mi = read_digits(text, 11, 2), s = read_digits(text, 13, 2);
    auto ms = read_digits(text, 16, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    return core::local_time_ms(*y, *mo, *d, *h, *mi, *s, *ms);
}

void rolling_run_once(system_clock::time_point now, const fs::path& workdir) {
    make_dated_copies(now, workdir);
    sweep_history(now, workdir);
}

void rolling_log_file() {
    // Both steps work below the process's current directory, which must therefore be the one
    // holding logs, conf and event.
    runtime::every(kDay, runtime::next_local_midnight(), []() -> runtime::Task<void> {
        // The sweeps compare against the time after the copies, as a run reads it.
        make_dated_copies(system_clock::now(), ".");
        sweep_history(system_clock::now(), ".");
        co_return;
    });
}

}  // namespace zeri::startup
