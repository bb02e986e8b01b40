// Reading the fixed-width names of the recording tree: dates, times of day and their instants.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The rule the recording index (get_file_list) lists by, on names alone: also for a list made
// elsewhere.
class ListingRule {
public:
    ListingRule(std::int64_t start_time, std::int64_t end_time, std::string_view extension);
    // Which publish directories are opened, given their start instants in the order met: those
    // that start inside the window, and the latest one before it, which runs into it.
    std::vector<bool> publishes(const std::vector<std::int64_t>& starts) const;
    // Whether a record-start directory of an opened publish is opened; the day its segment names
    // count from when it is.
    std::optional<Date> record(std::string_view name) const;
    // Whether a file of an opened record-start directory of that day is listed.
    bool segment(const Date& day, std::string_view name) const;

private:
    std::int64_t start_, end_, first_hour_, last_hour_;
    std::string dotted_;
};

}  // namespace zeri::rs::nvr
