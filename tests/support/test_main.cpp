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
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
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
// the same time. A name that no longer matches fails the ShardTable test below; measure again
// when the shards drift apart.
struct Weight {
    std::string_view name;
    double seconds;
};

// Tests too long to share a shard with the rest of their file: each is dealt alone.
constexpr Weight alone[] = {
    {"EventListBusyDay.ReachesTheClientThroughTheRestServer", 316},
    {"StatisticsMemory.PassesThatFitByWhatTheyHoldRunBesideABusyOne", 160},
    {"Vod.ARotatingForwarderPushesOutOnlyItsOwnSessions", 157},
    {"StatisticsMemory.ManyClientsStayWithinTheShareAndGiveItBack", 150},
    {"Gb28181Catalog.KeepsAtMostTheBoundOfChannelsPerDevice", 144},
    {"StatisticsMemory.SmallDaysGoAheadOfBusyOnesWaitingWhoStillComeWhole", 140},
    {"StatisticsMemory.DaysOfShortLinesTakeTurnsWithoutStartingOver", 100},
    {"EventDayTotals.ShortWorkIsAnsweredWhileBusyDaysAreSummed", 80},
    {"StatisticsMemory.APassOverWhatIsFreeWaitsForRoomAndComesWhole", 75},
    {"SlowReaders.Http2ReaderTakingItSlowlyGetsTheWholeReply", 73},
    {"StatisticsMemory.AClientThatLeavesWhileWaitingIsNotRead", 72},
    {"EventListLongDay.TheHeadGoesOutBeforeTheCheck", 71},
};

// Source files that take long, for their tests not dealt alone.
constexpr Weight files[] = {
    {"tests/integration/event_list_test.cpp", 210},
    {"tests/integration/vod_test.cpp", 168},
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
    {"tests/unit/net/h2_server_test.cpp", 43},
    {"tests/unit/net/body_decode_test.cpp", 37},
    {"tests/unit/vlive/publisher_run_test.cpp", 37},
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

// A binary none of whose tests the table times: so much a test.
constexpr double test_seconds = 0.25;

std::optional<double> weight_of(const auto& table, std::string_view name) {
    for (const Weight& w : table) {
        if (w.name == name) return w.seconds;
    }
    return std::nullopt;
}

// The weight of each file of a binary (its tests: the file's name, how many). A file the table does
// not time weighs its count times the median time of a test the table times in this binary (each
// test of a timed file at its file's mean, each test dealt alone at its own): a new file of long
// tests is not dealt as light as a handful of quick ones.
std::map<std::string, double> file_weights(const std::map<std::string, std::size_t>& counts,
                                           const std::vector<double>& alone_seconds,
                                           std::span<const Weight> table = files) {
    std::vector<double> known = alone_seconds;
    for (const auto& [file, count] : counts) {
        if (const auto seconds = weight_of(table, file); seconds && count > 0)
            known.insert(known.end(), count, *seconds / static_cast<double>(count));
    }
    double per_test = test_seconds;
    if (!known.empty()) {
        std::sort(known.begin(), known.end());
        const std::size_t mid = known.size() / 2;
        per_test = known.size() % 2 ? known[mid] : (known[mid - 1] + known[mid]) / 2;
    }
    std::map<std::string, double> weights;
    for (const auto& [file, count] : counts)
        weights[file] = weight_of(table, file).value_or(per_test * static_cast<double>(count));
    return weights;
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
    std::vector<double> alone_seconds;
    std::map<std::string, Part> by_file;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            std::string name = std::string(suite.name()) + "." + test.name();
            if (const auto seconds = weight_of(alone, name)) {
                parts.push_back({*seconds, {std::move(name)}});
                alone_seconds.push_back(*seconds);
            } else {
                by_file[test.file()].tests.push_back(std::move(name));
            }
        }
    }
    std::map<std::string, std::size_t> counts;
    for (const auto& [file, part] : by_file) counts[file] = part.tests.size();
    const auto weights = file_weights(counts, alone_seconds);
    for (auto& [file, part] : by_file) {
        part.weight = weights.at(file);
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

// The table goes stale silently otherwise: an entry of a file renamed or removed weighs nothing,
// and the file's tests are dealt as those of a file it does not know. A binary checks the entries
// of the directories its tests come from, and every entry names a file of the source tree.
TEST(ShardTable, NamesOnlyTestFilesAndTestsThatAreThere) {
    const auto& unit = *testing::UnitTest::GetInstance();
    std::set<std::string> test_files, dirs, suites, tests;
    // "tests/unit/", say: what a binary's tests lie below
    const auto dir_of = [](const std::string& file) { return file.substr(0, file.find('/', file.find('/') + 1) + 1); };
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        suites.insert(suite.name());
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            tests.insert(std::string(suite.name()) + "." + test.name());
            test_files.insert(test.file());
            dirs.insert(dir_of(test.file()));
        }
    }
    const char* root = std::getenv("ZERI_SOURCE_DIR");
    for (const Weight& w : files) {
        const std::string file(w.name);
        if (dirs.contains(dir_of(file))) {
            EXPECT_TRUE(test_files.contains(file)) << file << " holds no test of this binary";
        }
        if (root) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(root) / file)) << file << " is no file";
        }
    }
    for (const Weight& w : alone) {
        const std::string name(w.name);
        if (suites.contains(name.substr(0, name.find('.')))) {
            EXPECT_TRUE(tests.contains(name)) << name << " is no test";
        }
    }
}

TEST(ShardTable, AFileTheTableDoesNotTimeWeighsItsTestsAtTheMedianTimedTest) {
    const Weight table[] = {{"tests/unit/a_test.cpp", 10}, {"tests/unit/b_test.cpp", 3}, {"tests/unit/c_test.cpp", 8}};
    struct Case {
        const char* name;
        std::map<std::string, std::size_t> counts;
        std::vector<double> alone_seconds;
        std::map<std::string, double> want;
    };
    const Case cases[] = {
        // Timed tests: 1 1 1 5 5 8 40 s; the median is 5 s.
        {"three tests of a new file beside timed ones",
         {{"tests/unit/a_test.cpp", 2}, {"tests/unit/b_test.cpp", 3}, {"tests/unit/c_test.cpp", 1}, {"tests/unit/new_test.cpp", 3}},
         {40},
         {{"tests/unit/a_test.cpp", 10}, {"tests/unit/b_test.cpp", 3}, {"tests/unit/c_test.cpp", 8}, {"tests/unit/new_test.cpp", 15}}},
        // 1 1 1 5 5 8: between 1 and 5
        {"an even count of timed tests", {{"tests/unit/a_test.cpp", 2}, {"tests/unit/b_test.cpp", 3}, {"tests/unit/c_test.cpp", 1}, {"tests/unit/new_test.cpp", 2}},
         {},
         {{"tests/unit/a_test.cpp", 10}, {"tests/unit/b_test.cpp", 3}, {"tests/unit/c_test.cpp", 8}, {"tests/unit/new_test.cpp", 6}}},
        {"nothing timed", {{"tests/unit/new_test.cpp", 4}}, {}, {{"tests/unit/new_test.cpp", 4 * test_seconds}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_weights(c.counts, c.alone_seconds, table), c.want);
    }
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
