// main() of the test binaries. Under CTest each binary runs as a few shards, one process each
// (ZERI_TEST_SHARDS, ZERI_TEST_SHARD). The shards are dealt whole source files: the tests of one
// file share what the file starts once per process (a server, a media fixture), so a file spread
// over every shard started it in every shard. Only a test too long to share a shard goes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_main {

std::optional<int> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    int n = 0;
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, n);
    if (ec != std::errc() || at != end) return std::nullopt;
    return n;
}

// What the tests weigh in the deal: seconds of one ThreadSanitizer run on a busy 8-core machine
// (the per-test times of --gtest_output=json). A handful of tests and files take most of the
// time, so counting tests left one shard with several of them; by weight each shard gets about
// the same time. Names that no longer match cost balance, nothing else: measure again when the
// shards drift apart.
struct Weight {
    std::string_view name;
    double seconds;
};

// Tests too long to share a shard with the rest of their file: each is dealt alone.
constexpr Weight alone[] = {
    {"EventListBusyDay.ReachesTheClientThroughTheRestServer", 316},
    {"Vod.ARotatingForwarderPushesOutOnlyItsOwnSessions", 157},
    {"Gb28181Catalog.KeepsAtMostTheBoundOfChannelsPerDevice", 144},
    {"SlowReaders.Http2ReaderTakingItSlowlyGetsTheWholeReply", 73},
    {"EventListLongDay.TheHeadGoesOutBeforeTheCheck", 71},
};

// Source files that take long, for their tests not dealt alone.
constexpr Weight files[] = {
    {"tests/integration/vod_test.cpp", 168},
    {"tests/integration/event_list_test.cpp", 137},
    {"tests/integration/vlive_publish_test.cpp", 133},
    {"tests/unit/file_format/mp4_remux_test.cpp", 129},
    {"tests/integration/gb28181_session_test.cpp", 120},
    {"tests/unit/net/slow_reader_test.cpp", 88},
    {"tests/integration/aborted_reply_test.cpp", 84},
    {"tests/integration/ws_console_app_test.cpp", 72},
    {"tests/integration/ws_console_test.cpp", 64},
    {"tests/unit/rs/event_relay_test.cpp", 63},
    {"tests/unit/common/relay_pass_list_test.cpp", 61},
    {"tests/integration/gb28181_test.cpp", 54},
    {"tests/unit/gb28181/catalog_test.cpp", 54},
    {"tests/unit/net/reply_test.cpp", 53},
    {"tests/unit/rs/nvr_convert_test.cpp", 50},
    {"tests/unit/file_format/ts_segment_test.cpp", 49},
    {"tests/integration/cascade_test.cpp", 48},
    {"tests/unit/net/body_decode_test.cpp", 37},
    {"tests/unit/vlive/publisher_run_test.cpp", 34},
    {"tests/unit/net/client_sink_test.cpp", 34},
    {"tests/unit/net/h2_test.cpp", 34},
    {"tests/unit/net/list_reply_test.cpp", 32},
    {"tests/unit/logger/log_test.cpp", 32},
    {"tests/integration/rs_device_test.cpp", 30},
    {"tests/integration/vod_scan_test.cpp", 28},
    {"tests/integration/ws_console_browser_test.cpp", 25},
    {"tests/unit/file_format/ts_meta_test.cpp", 25},
    {"tests/integration/ws_console_device_test.cpp", 25},
    {"tests/integration/startup_test.cpp", 25},
    {"tests/unit/common/event_file_test.cpp", 24},
    {"tests/unit/media/sps_test.cpp", 23},
    {"tests/integration/app_lifecycle_test.cpp", 23},
};

// Any other file: so much a test.
constexpr double test_seconds = 0.25;

std::optional<double> weight_of(const auto& table, std::string_view name) {
    for (const Weight& w : table) {
        if (w.name == name) return w.seconds;
    }
    return std::nullopt;
}

// The filter of one shard: the parts (a file, or a test dealt alone), heaviest first, each to the
// shard with the least weight so far. Every shard computes the same deal.
std::string shard_filter(int shards, int index) {
    const auto& unit = *testing::UnitTest::GetInstance();
    struct Part {
        double weight = 0;
        std::vector<std::string> tests;
    };
    std::vector<Part> parts;
    std::map<std::string, Part> by_file;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            std::string name = std::string(suite.name()) + "." + test.name();
            if (const auto seconds = weight_of(alone, name)) {
                parts.push_back({*seconds, {std::move(name)}});
            } else {
                by_file[test.file()].tests.push_back(std::move(name));
            }
        }
    }
    for (auto& [file, part] : by_file) {
        part.weight = weight_of(files, file).value_or(test_seconds * static_cast<double>(part.tests.size()));
        parts.push_back(std::move(part));
    }
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.weight > b.weight; });
    std::vector<double> load(static_cast<std::size_t>(shards), 0);
    std::string filter;
    for (const Part& part : parts) {
        const auto least = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        load[static_cast<std::size_t>(least)] += part.weight;
        if (least != index) continue;
        for (const auto& name : part.tests) {
            if (!filter.empty()) filter += ':';
            filter += name;
        }
    }
    // A shard dealt nothing runs nothing (an empty filter would run everything).
    return filter.empty() ? "-*" : filter;
}

}  // namespace test_main

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    using namespace test_main;
    const auto shards = env_number("ZERI_TEST_SHARDS");
    const auto index = env_number("ZERI_TEST_SHARD");
    if (shards && index && *shards > 0 && *index >= 0 && *index < *shards) {
        const std::string asked = GTEST_FLAG_GET(filter);
        if (asked != "*") {
            std::fprintf(stderr, "a sharded run takes no --gtest_filter (got %s)\n", asked.c_str());
            return 2;
        }
        GTEST_FLAG_SET(filter, shard_filter(*shards, *index));
    }
    return RUN_ALL_TESTS();
}
