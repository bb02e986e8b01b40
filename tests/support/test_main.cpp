// main() of the test binaries. Under CTest each binary runs as a few shards, one process each
// (ZERI_TEST_SHARDS, ZERI_TEST_SHARD). The shards are dealt whole source files: the tests of one
// file share what the file starts once per process (a server, a media fixture), so a file spread
// over every shard started it in every shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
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

// The filter of one shard: the files, largest first, each to the shard with the fewest tests so
// far. Every shard computes the same deal.
std::string shard_filter(int shards, int index) {
    const auto& unit = *testing::UnitTest::GetInstance();
    std::map<std::string, std::vector<std::string>> by_file;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            by_file[test.file()].push_back(std::string(suite.name()) + "." + test.name());
        }
    }
    std::vector<const std::vector<std::string>*> files;
    for (const auto& [file, tests] : by_file) files.push_back(&tests);
    std::stable_sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
    std::vector<std::size_t> load(static_cast<std::size_t>(shards), 0);
    std::string filter;
    for (const auto* tests : files) {
        const auto least = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        load[static_cast<std::size_t>(least)] += tests->size();
        if (least != index) continue;
        for (const auto& name : *tests) {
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
