// An event tree in a temporary working directory, read with the local day of UTC+8.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "unit/logger/log_fixture.h"

namespace zeri::cs::testing {

// 2024-05-01 00:00:00.000 at UTC+8, the first millisecond of that local day.
inline constexpr std::uint64_t kDayStart = 1714492800000;
inline constexpr const char* kDay = "20240501";

// Milliseconds of a local time of that day.
constexpr std::uint64_t at(int h, int m, int s = 0, int ms = 0) {
    return kDayStart + ((std::uint64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
}

class EventTree : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(tmp_.path());
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    // event/live/s/<kDay>/<category>.txt
    void write(const std::string& category, const std::string& text, const std::string& day = kDay) {
        tmp_.write("event/live/s/" + day + "/" + category + ".txt", text);
    }

    // Off UTC, so that a window of the UTC day would show.
    zeri::test::ScopedTz tz_{"CST-8"};
    test::TempDir tmp_;
    std::filesystem::path old_;
};

}  // namespace zeri::cs::testing
