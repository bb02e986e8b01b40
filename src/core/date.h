// Local wall-clock date-time texts: the YYYYMMDD_HHMMSS names of snapshots and plans, and the
// creation stamp of applications.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zeri::core {

// Unix seconds of the local date-time "YYYYMMDD_HHMMSS" (byte 8 is not examined). Each field is
// digits or "+" and digits; the year may also be "-" and three digits. nullopt for any other
// text, for values outside the calendar, and for local times a DST change skips or repeats.
std::optional<std::int64_t> get_date_time_from_yyyymmdd_hhmmss(std::string_view text);

// One numeric field of a date text: digits, or "+" and digits; `allow_minus` lets it be negative.
std::optional<int> parse_field(std::string_view f, bool allow_minus);

// Epoch milliseconds of a local wall-clock time; nullopt outside the calendar. A time that a DST
// change skips or repeats is resolved as the zone's rules resolve it (mktime), not refused.
std::optional<std::int64_t> local_time_ms(int year, int month, int day, int hour, int minute, int second,
                                          int millisecond);

// Local YYYYMMDDhhmmss of `t`: the year without leading zeros, the rest two digits each.
std::string created_stamp(std::time_t t);

// Local "Y-MM-DD HH:MM:SS" of `t` (the year as it is, the rest two digits each), as file times are
// shown; empty when the instant has no local time.
std::string local_date_time_text(std::time_t t);

}  // namespace zeri::core
