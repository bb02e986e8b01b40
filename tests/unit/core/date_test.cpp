/*
 * Checks the conversions between text and Unix seconds in the local zone: a 15-byte stamp read
 * into seconds, and seconds written as a bare stamp or as text with separators. Expected values
 * come from utc_seconds, calendar arithmetic that no zone setting touches, while a ScopedTz sets
 * the zone that the tested code works in and so has to exist before the call. Tests that need two
 * zones end the first one's block before they set the second.
 */
#include "core/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include "support/scoped_tz.h"

// Named, not anonymous: the test files are compiled in batches.
namespace date_test {

using zeri::core::get_date_time_from_yyyymmdd_hhmmss;

std::int64_t utc_seconds(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    // Days since 1970-01-01 in UTC, negative before it: 1969-12-31 23:59:59 is -86400 + 86399 =
    // -1.
    const sys_days date{year{y} / month{m} / day{d}};
    return (date.time_since_epoch() + hours{hh} + minutes{mm} + seconds{ss}) / 1s;
}

// Each field is read from its fixed bytes, four for the year and two for the others, and a plus
// sign may take the place of a digit. So `+024` is the year 24 and `-001` the year -1.
TEST(DateTime, ParsesFieldsByPosition) {
    zeri::test::ScopedTz zone("UTC");
    const auto jan2 = utc_seconds(2024, 1, 2, 3, 4, 5);
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"20240102_030405", jan2},
        {"20240102T030405", jan2},                          // byte 8 is not examined
        {"2024+1+2_+3+4+5", jan2},                          // "+" and digits
        {"+0240102_030405", utc_seconds(24, 1, 2, 3, 4, 5)},
        {"-0010101_000000", utc_seconds(-1, 1, 1)},
        {"19700101_000000", 0},
        {"19691231_235959", -1},
        {"20240229_235959", utc_seconds(2024, 2, 29, 23, 59, 59)},
        {"2024010x_030405", std::nullopt},
        {"20240102_03:405", std::nullopt},
        {"2024-1-2_030405", std::nullopt},                  // "-" only for the year
        {"-240102_030405x", std::nullopt},
        {"++240102_030405", std::nullopt},
        {"2024 102_030405", std::nullopt},
        {"20240102_03040", std::nullopt},
        {"20240102_0304050", std::nullopt},
        {"", std::nullopt},
        {"20241301_000000", std::nullopt},
        {"20240001_000000", std::nullopt},
        {"20240132_000000", std::nullopt},
        {"20240100_000000", std::nullopt},
        {"20230229_000000", std::nullopt},
        {"20240431_000000", std::nullopt},
        {"20240102_240000", std::nullopt},
        {"20240102_036000", std::nullopt},
        {"20240102_030460", std::nullopt},
    };
    // -1 is a real result, one second before 1970, so a refusal has to be an empty optional and
    // not a marker number.
    for (const auto& c : cases) EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss(c.text), c.expected) << c.text;
}

TEST(DateTime, LocalZoneOffsetAndDaylightSavingGaps) {
    // One hour ahead of UTC in winter and two in summer. In 2024 summer time runs from 31 March,
    // when 02:00 becomes 03:00, to 27 October, when 03:00 becomes 02:00.
    zeri::test::ScopedTz zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20240115_120000"), utc_seconds(2024, 1, 15, 11));
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20240701_120000"), utc_seconds(2024, 7, 1, 10));
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20240331_015959"), utc_seconds(2024, 3, 31, 0, 59, 59));
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20240331_030000"), utc_seconds(2024, 3, 31, 1));
    // skipped by the spring change, repeated by the autumn one
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20240331_023000"), std::nullopt);
    // This local time comes twice, at 00:30 and at 01:30 UTC, and neither is picked.
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20241027_023000"), std::nullopt);
    EXPECT_EQ(get_date_time_from_yyyymmdd_hhmmss("20241027_033000"), utc_seconds(2024, 10, 27, 2, 30));
}

TEST(DateTime, CreatedStampIsLocalAndZeroPadded) {
    {
        zeri::test::ScopedTz zone("UTC");
        EXPECT_EQ(zeri::core::created_stamp(utc_seconds(2024, 1, 2, 3, 4, 5)), "20240102030405");
        EXPECT_EQ(zeri::core::created_stamp(0), "19700101000000");
        // The year is not padded: 999 keeps three digits, so this stamp has 13 characters instead
        // of 14.
        EXPECT_EQ(zeri::core::created_stamp(utc_seconds(999, 12, 31, 23, 59, 59)), "9991231235959");
    }
    zeri::test::ScopedTz zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // One hour ahead of UTC, 23:30 on the last day of December is 00:30 of the next year, so all
    // the date fields change.
    EXPECT_EQ(zeri::core::created_stamp(utc_seconds(2024, 12, 31, 23, 30)), "20250101003000");
}

TEST(DateTime, FileTimeTextIsLocalWithSeparators) {
    {
        zeri::test::ScopedTz zone("UTC");
        EXPECT_EQ(zeri::core::local_date_time_text(utc_seconds(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05");
        EXPECT_EQ(zeri::core::local_date_time_text(0), "1970-01-01 00:00:00");
        // the year as it is, the rest two digits each
        EXPECT_EQ(zeri::core::local_date_time_text(utc_seconds(999, 12, 31, 23, 59, 59)), "999-12-31 23:59:59");
    }
    zeri::test::ScopedTz zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(zeri::core::local_date_time_text(utc_seconds(2024, 12, 31, 23, 30)), "2025-01-01 00:30:00");
    EXPECT_EQ(zeri::core::local_date_time_text(utc_seconds(2024, 7, 1, 12, 0)), "2024-07-01 14:00:00");
}

}  // namespace date_test
