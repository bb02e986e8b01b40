#include "core/date.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace zeri::core {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool is_calendar_date(int y, int m, int d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    int last = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
    return d <= last;
}

}  // namespace

std::optional<std::int64_t> local_time_ms(int y, int mo, int d, int h, int mi, int s, int ms) {
    if (!is_calendar_date(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;  // let the zone decide; a skipped or doubled hour is resolved by mktime
    tm.tm_wday = -1;   // mktime sets it on success; -1 is also a valid result, so this is the check
    std::time_t t = std::mktime(&tm);
    if (tm.tm_wday == -1) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000 + ms;
}

// Digits, or "+" and digits; `allow_minus` lets the year be negative.
std::optional<int> parse_field(std::string_view f, bool allow_minus) {
    bool negative = false;
    if (!f.empty() && f.front() == '+') {
        f.remove_prefix(1);
    } else if (allow_minus && !f.empty() && f.front() == '-') {
        negative = true;
        f.remove_prefix(1);
    }
    if (!all_digits(f)) return std::nullopt;
    int v = 0;
    std::from_chars(f.data(), f.data() + f.size(), v);
    return negative ? -v : v;
}

std::optional<std::int64_t> get_date_time_from_yyyymmdd_hhmmss(std::string_view text) {
    if (text.size() != 15) return std::nullopt;
    const auto year = parse_field(text.substr(0, 4), true);
    const auto month = parse_field(text.substr(4, 2), false);
    const auto day = parse_field(text.substr(6, 2), false);
    const auto hour = parse_field(text.substr(9, 2), false);
    const auto minute = parse_field(text.substr(11, 2), false);
    const auto second = parse_field(text.substr(13, 2), false);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;

    // Probe both DST states: a time neither round-trips was skipped by a change, a time both
    // accept with different instants was repeated; either way the text names no single instant.
    std::optional<std::time_t> found;
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = *year - 1900;
        tm.tm_mon = *month - 1;
        tm.tm_mday = *day;
        tm.tm_hour = *hour;
        tm.tm_min = *minute;
        tm.tm_sec = *second;
        tm.tm_isdst = isdst;
        tm.tm_wday = -1;  // left alone by a failing mktime, since -1 is also a valid instant
        const std::time_t t = std::mktime(&tm);
        if (tm.tm_wday < 0) continue;
        if (tm.tm_year != *year - 1900 || tm.tm_mon != *month - 1 || tm.tm_mday != *day || tm.tm_hour != *hour ||
            tm.tm_min != *minute || tm.tm_sec != *second || tm.tm_isdst != isdst)
            continue;
        if (found && *found != t) return std::nullopt;
        found = t;
    }
    if (!found) return std::nullopt;
    return static_cast<std::int64_t>(*found);
}

std::string created_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string local_date_time_text(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return {};
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace zeri::core
