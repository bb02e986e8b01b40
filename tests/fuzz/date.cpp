// The local date-time names of snapshots and plans ("YYYYMMDD_HHMMSS"). A name that reads as an
// instant names that instant: written back in local time it reads the same.
#include <ctime>

#include <fmt/format.h>

#include "core/date.h"
#include "fuzz.h"

using namespace zeri;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // the skipped and repeated hours must be refused
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const auto t = core::get_date_time_from_yyyymmdd_hhmmss(in);
    if (!t) return 0;
    const std::time_t tt = static_cast<std::time_t>(*t);
    std::tm tm{};
    FUZZ_CHECK(::localtime_r(&tt, &tm), fuzz::escaped(in));
    const int year = tm.tm_year + 1900;
    const auto field = [&](std::size_t at, std::size_t n) { return core::parse_field(in.substr(at, n), at == 0); };
    FUZZ_CHECK(field(0, 4) == year && field(4, 2) == tm.tm_mon + 1 && field(6, 2) == tm.tm_mday &&
                   field(9, 2) == tm.tm_hour && field(11, 2) == tm.tm_min && field(13, 2) == tm.tm_sec,
               fuzz::escaped(in));
    if (year < 0 || year > 9999) return 0;
    const std::string back = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", year, tm.tm_mon + 1, tm.tm_mday,
                                         tm.tm_hour, tm.tm_min, tm.tm_sec);
    FUZZ_CHECK(core::get_date_time_from_yyyymmdd_hhmmss(back) == t, fmt::format("{} -> {}", fuzz::escaped(in), back));
    return 0;
}
