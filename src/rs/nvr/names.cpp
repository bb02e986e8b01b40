/*
 * Turns the names of recordings into times and decides which of them a requested range covers. The
 * small readers take digits from fixed positions and give nothing for a malformed name, so callers
 * can skip it. ListingRule holds the range in milliseconds and judges publish starts, record names
 * and segment names; record hands back the day that segment needs, because a segment name carries
 * only times of day.
 */
#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/date.h"
#include "rs/nvr/names.h"
#include "rs/nvr/recording.h"

namespace zeri::rs::nvr {

// A fixed-width decimal piece; nothing for any other byte.
std::optional<int> digits(std::string_view s, std::size_t from, std::size_t n) {
    // Checked before any byte is read, so callers may ask for positions past the end and simply
    // get nothing.
    if (from + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

namespace {

// Indexes without a bounds check: callers compare the length first. Any ASCII character passes as
// a separator.
bool single_byte(std::string_view s, std::initializer_list<std::size_t> at) {
    return std::all_of(at.begin(), at.end(), [&](std::size_t i) { return static_cast<unsigned char>(s[i]) < 0x80; });
}

bool valid_date(int y, int m, int d) {
    using namespace std::chrono;
    // ok() knows month lengths and leap years: 29 February passes for 2024 and fails for 2023.
    return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// The local whole hour that holds `ms`. Taken from the local minutes, never from a rebuilt local
// time, so an hour a daylight-saving change skips or repeats still has one answer.
std::int64_t whole_hour(std::int64_t ms) {
    // Rounds down for times before 1970 as well: -1 ms gives second -1, where plain division would
    // give 0.
    const std::int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const auto t = static_cast<std::time_t>(sec);
    std::tm tm{};
    // Without a local time the hour is cut in UTC; the double remainder keeps the part taken off
    // from being negative.
    if (!localtime_r(&t, &tm)) return sec * 1000 - (((sec % 3600) + 3600) % 3600) * 1000;
    // The milliseconds are already gone, so 10:20:30.500 loses 1230 seconds and becomes
    // 10:00:00.000.
    return sec * 1000 - (tm.tm_min * 60 + tm.tm_sec) * 1000LL;
}

// Upper bounds suffice because digits never yields a negative number.
bool valid_time(const TimeOfDay& t) { return t.h <= 23 && t.m <= 59 && t.s <= 59 && t.ms <= 999; }

}  // namespace

std::optional<TimeOfDay> time_at(std::string_view s, std::size_t at, bool with_ms) {
    auto h = digits(s, at, 2), m = digits(s, at + 2, 2), sec = digits(s, at + 4, 2);
    // The character at offset 6 separates seconds from milliseconds and is not looked at:
    // "083015_250" gives 08:30:15.250.
    auto ms = with_ms ? digits(s, at + 7, 3) : std::optional<int>(0);
    if (!h || !m || !sec || !ms) return std::nullopt;
    TimeOfDay t{*h, *m, *sec, *ms};
    if (!valid_time(t)) return std::nullopt;
    return t;
}

std::optional<Date> date_at(std::string_view s) {
    auto y = digits(s, 0, 4), m = digits(s, 4, 2), d = digits(s, 6, 2);
    if (!y || !m || !d || !valid_date(*y, *m, *d)) return std::nullopt;
    return Date{*y, *m, *d};
}

std::optional<std::int64_t> instant(const Date& d, const TimeOfDay& t) {
    return core::local_time_ms(d.y, d.m, d.d, t.h, t.m, t.s, t.ms);
}

std::optional<std::int64_t> get_date_time_from_publish_time(std::string_view name) {
    // Eight digits of date, a separator, six of time, a separator and three of milliseconds make
    // 19, as in 20240305-083015-250.
    if (name.size() != 19 || !single_byte(name, {8, 15})) return std::nullopt;
    const auto d = date_at(name);
    const auto t = time_at(name, 9, false);
    const auto ms = digits(name, 16, 3);
    if (!d || !t || !ms) return std::nullopt;
    return instant(*d, {t->h, t->m, t->s, *ms});
}

std::optional<std::int64_t> get_date_time_from_record_start_time(std::string_view name) {
    // The form is 20240305-0830, precise to the minute; seconds and milliseconds are taken as 0.
    if (name.size() != 13 || !single_byte(name, {8})) return std::nullopt;
    const auto d = date_at(name);
    auto h = digits(name, 9, 2), m = digits(name, 11, 2);
    if (!d || !h || !m || *h > 23 || *m > 59) return std::nullopt;
    return instant(*d, {*h, *m, 0, 0});
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> get_start_and_end_time(std::string_view name) {
    std::vector<std::string_view> f;
    for (std::size_t at = 0;;) {
        const auto next = name.find('_', at);
        f.push_back(name.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    // For 083015_250_084500_000.ts the fields are 083015, 250, 084500 and 000.ts, giving 30615250
    // and 31500000 ms since midnight. The lengths checked here keep the substr calls in clock
    // within range.
    if (f.size() < 4 || f[0].size() != 6 || f[2].size() != 6) return std::nullopt;
    auto number = [](std::string_view s, bool leading) -> std::optional<std::uint64_t> {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        // With leading set, digits may be followed by other text, which lets the last field carry
        // the file extension. The limit of nine digits keeps the value far from overflow.
        if (n == 0 || (!leading && n != s.size()) || n > 9) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
        return v;
    };
    auto clock = [&](std::string_view s, std::optional<std::uint64_t> ms) -> std::optional<std::uint64_t> {
        auto h = number(s.substr(0, 2), false), m = number(s.substr(2, 2), false), sec = number(s.substr(4, 2), false);
        if (!h || !m || !sec || !ms) return std::nullopt;
        return *h * 3600000 + *m * 60000 + *sec * 1000 + *ms;
    };
    const auto start = clock(f[0], number(f[1], false));
    const auto end = clock(f[2], number(f[3], true));
    // An end before the start gives nothing, and find leaves such a file out.
    if (!start || !end || *end < *start || *end > UINT32_MAX) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end)};
}

// The lower bound goes back one hour further than the hour of the start: a range from 10:20 to
// 12:05 accepts record names from 09:00 to 12:00. An empty extension leaves dotted_ empty, which
// turns that check off in segment.
ListingRule::ListingRule(std::int64_t start_time, std::int64_t end_time, std::string_view extension)
    : start_(start_time),
      end_(end_time),
      first_hour_(whole_hour(start_time) - 3600000),
      last_hour_(whole_hour(end_time)),
      dotted_(extension.empty() ? std::string() : "." + std::string(extension)) {}

std::vector<bool> ListingRule::publishes(const std::vector<std::int64_t>& starts) const {
    std::vector<bool> opened(starts.size(), false);
    std::optional<std::size_t> before;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::int64_t t = starts[i];
        // Besides the starts inside the range, the latest one before it is chosen, as it may still
        // have been running when the range began. For starts 100, 300 and 500 and a range of 350
        // to 600, the result is false, true, true. The input needs no order.
        if (t >= start_ && t <= end_) opened[i] = true;
        else if (t < start_ && t > (before ? starts[*before] : 0)) before = i;
    }
    if (before) opened[*before] = true;
    return opened;
}

std::optional<Date> ListingRule::record(std::string_view name) const {
    const auto r = get_date_time_from_record_start_time(name);
    if (!r || *r < first_hour_ || *r > last_hour_) return std::nullopt;
    return date_at(name);
}

bool ListingRule::segment(const Date& day, std::string_view name) const {
    if (!dotted_.empty() && !name.ends_with(dotted_)) return false;
    // Two times of ten characters and one separator make 21; anything after that, such as the
    // extension, is allowed.
    if (name.size() < 21) return false;
    const auto a = time_at(name, 0, true), b = time_at(name, 11, true);
    if (!a || !b) return false;
    const auto from = instant(day, *a), to = instant(day, *b);
    // An overlap is enough, but touching is not: a segment that ends exactly at the start of the
    // range is left out.
    return from && to && *from < end_ && *to > start_;
}

}  // namespace zeri::rs::nvr
