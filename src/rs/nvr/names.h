// Reading the fixed-width names of the recording tree: dates, times of day and their instants.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace zeri::rs::nvr {

struct TimeOfDay {
    int h, m, s, ms;
};
struct Date {
    int y, m, d;
};

// A fixed-width decimal piece; nothing for any other byte.
std::optional<int> digits(std::string_view s, std::size_t from, std::size_t n);
// HHMMSS at `at`, then ?mmm when `with_ms`; a valid time of day or nothing.
std::optional<TimeOfDay> time_at(std::string_view s, std::size_t at, bool with_ms);
// YYYYMMDD at the start; a day of the calendar or nothing.
std::optional<Date> date_at(std::string_view s);
// The local instant in epoch milliseconds.
std::optional<std::int64_t> instant(const Date& d, const TimeOfDay& t);

}  // namespace zeri::rs::nvr
