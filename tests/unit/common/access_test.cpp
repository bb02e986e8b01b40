#include "common/access.h"

#include <gtest/gtest.h>

#include <regex>

#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace access_test {

using zeri::logger::Level;
using zeri::logger::testing::lines_of;

struct AccessCase {
    const char* remote_addr;
    const char* path;
    const char* query;
    const char* message;
};

// Peers with and without an address, paths with and without a query, and texts that a format
// pass would have to leave alone.
const AccessCase kAccessCases[] = {
    {"10.0.0.1", "/v1/cs/on_input_push", "", "received new request from 10.0.0.1 , /v1/cs/on_input_push"},
    {"10.0.0.1", "/v1/cs/apps", "type=live&n=2", "received new request from 10.0.0.1 , /v1/cs/apps?type=live&n=2"},
    {"", "/v1/apps", "", "received new request from ---- , /v1/apps"},
    {"", "/v1/apps", "a=1", "received new request from ---- , /v1/apps?a=1"},
    {"127.0.0.1", "", "", "received new request from 127.0.0.1 , /"},
    {"127.0.0.1", "", "x=1", "received new request from 127.0.0.1 , /?x=1"},
    {"::1", "/", "", "received new request from ::1 , /"},
    {"10.0.0.1", "/a%7B%7D/{}/{0}", "q={}&p=%25s", "received new request from 10.0.0.1 , /a%7B%7D/{}/{0}?q={}&p=%25s"},
    {"10.0.0.1", "/x", "?", "received new request from 10.0.0.1 , /x??"},
    // secrets in the query, a URL's among them, are masked
    {"10.0.0.1", "/v1/apps/a1/streams", "source_url=rtsp%3A%2F%2Fuser%3As3cretPW%40host%2Fx%3Ftoken%3Dtk9999&pwd=x",
     "received new request from 10.0.0.1 , /v1/apps/a1/streams?source_url=rtsp%3A%2F%2F******%40host%2Fx%3Ftoken%3D******&pwd=******"},
};

zeri::net::Request request(const AccessCase& c) {
    zeri::net::Request req;
    req.remote_addr = c.remote_addr;
    req.path = c.path;
    req.query = c.query;
    return req;
}

using AccessLine = zeri::logger::testing::LogDirTest;

TEST_F(AccessLine, CarriesAddressPathAndQueryAsReceived) {
    zeri::logger::init_log("info", logs());
    for (const auto& c : kAccessCases) zeri::common::log_request("zeri::cs::ip_filter", request(c));

    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2})");
    auto lines = lines_of(access());
    ASSERT_EQ(lines.size(), std::size(kAccessCases)) << access();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(kAccessCases[i].message);
        const std::string tail = std::string(" - INFO - zeri::cs::ip_filter - ") + kAccessCases[i].message;
        ASSERT_TRUE(lines[i].ends_with(tail)) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, lines[i].size() - tail.size()), stamp)) << lines[i];
    }
    EXPECT_EQ(error(), "");
}

// The access line skips the format pass; what it writes must be what the formatted record the
// filters used to write gives for the same request.
TEST_F(AccessLine, AgreesWithTheFormattedRecord) {
    zeri::logger::init_log("info", logs());
    for (const auto& c : kAccessCases) {
        auto req = request(c);
        std::string text = req.path.empty() ? std::string("/") : req.path;
        if (!req.query.empty()) text += "?" + zeri::util::mask_query(req.query);
        const std::string addr = req.remote_addr.empty() ? std::string("----") : req.remote_addr;
        ZLOG_AT(Level::INFO, "zeri::rs::ip_filter", "received new request from {} , {}", addr, text);
        zeri::common::log_request("zeri::rs::ip_filter", req);
    }
    auto lines = lines_of(access());
    ASSERT_EQ(lines.size(), 2 * std::size(kAccessCases));
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // The stamps may differ; everything after them may not.
        auto after_stamp = [](const std::string& line) { return line.substr(line.find(" - ")); };
        EXPECT_EQ(after_stamp(lines[i + 1]), after_stamp(lines[i]));
    }
}

TEST_F(AccessLine, FollowsTheTargetsRoutingAndThreshold) {
    const auto req = request(kAccessCases[1]);
    zeri::logger::init_log("warn", logs());
    zeri::common::log_request("zeri::ws::ip_filter", req);
    EXPECT_EQ(access(), "");
    // The signalling trees log at INFO whatever the configured level, into their own file.
    zeri::common::log_request("zeri::gb28181::down::catalog", req);
    EXPECT_EQ(access(), "");
    EXPECT_TRUE(file("gb28181-down-signal.log")
                    .ends_with(" - INFO - zeri::gb28181::down::catalog - " + std::string(kAccessCases[1].message) +
                               "\n"));
    zeri::logger::shutdown_log();
    zeri::common::log_request("zeri::ws::ip_filter", req);  // dropped, not a crash
}

}  // namespace access_test
