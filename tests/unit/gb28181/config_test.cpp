/*
 * Exercises the GB28181 configuration reader and the device list loader by writing JSON files into
 * a temporary directory, calling the loader on them and checking both the result and the exact log
 * output. The fixture owns that directory and restarts the global logger in a new subdirectory, so
 * start_log has to come before the call whose lines logged reads back. Many bad documents are one
 * text substitution away from a valid one, which keeps the failure down to one cause. The device
 * registry is global too and is cleared around its cases.
 */
#include "gb28181/config/config.h"

#include <gtest/gtest.h>

#include "gb28181/common/registry.h"
#include "logger/log.h"
#include "support/process.h"
#include "unit/logger/log_fixture.h"

// Named, not anonymous: the test files are compiled in batches.
namespace config_test {

namespace fs = std::filesystem;
namespace config = zeri::gb28181::config;

// A complete document: every key of every record, the cascade included.
constexpr std::string_view kFull = R"({
  "comment": "ignored",
  "local": {
    "enable": true, "audio": true, "ondemand": false, "is_debug": true, "app_name": "gb",
    "sip": {"host": "0.0.0.0", "port": 5060, "external_host": "203.0.113.5", "external_port": 15060},
    "media": {"host": "0.0.0.0", "external_host": "", "port_range": "20000_30000", "sort_rtp_packet": true,
              "stream_timeout": 6000, "packet_dump": false, "extra": {"x": 1}},
    "server_id": "34020000002000000001", "domain_id": "3402000000", "unified_password": "secret",
    "update_channel_interval": 60,
    "rtmp": {"host": "10.0.0.9", "port": 1936, "connect_timeout": 3000, "reconnect_interval": 1000},
    "media_dump": true
  },
  "cascade": {
    "enable": true, "is_debug": false,
    "superior": {"sip": {"host": "198.51.100.1", "port": 5061}, "server_id": "44010000002000000001",
                 "domain_id": "4401000000", "unified_password": "up"},
    "local": {"sip": {"host": "0.0.0.0", "port": 5070}},
    "device_expir_time": 3600, "keep_alive_interval": 30, "regist_retry_interval": 10
  }
})";

// The smallest valid document: required keys only.
constexpr std::string_view kMinimal = R"({"local": {
    "enable": false, "is_debug": false, "app_name": "gb",
    "sip": {"host": "127.0.0.1", "port": 5060},
    "media": {"host": "127.0.0.1", "port_range": "x", "packet_dump": true},
    "server_id": "s", "domain_id": "d", "unified_password": "p", "update_channel_interval": 1}})";

// Only the first occurrence changes, so the fragment has to be unique or come first in the text. A
// fragment that is not found fails the test here, since the caller would otherwise go on unnoticed
// with an unaltered, valid document. For example, 5060 to 65536 in kMinimal touches only the SIP
// port.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    auto pos = out.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) out.replace(pos, from.size(), to);
    return out;
}

// Each case logs into a fresh directory so that its lines can be read back alone.
class Gb28181Files : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the logger is shut down while tmp_,
    // which holds its files, still exists.
    void TearDown() override { zeri::logger::shutdown_log(); }
    void start_log() {
        logs_ = root_ / ("logs" + std::to_string(++log_count_));
        zeri::logger::init_log("info", logs_);
    }
    // The records as "LEVEL - target - message", without the time stamp.
    std::vector<std::string> logged() const {
        auto lines = zeri::logger::testing::lines_of(zeri::logger::testing::read_file(logs_ / "zeri-access.log"));
        // Cuts through the first separator only, so the ones after the level and the target stay:
        // "time - WARN - target - text" becomes "WARN - target - text".
        for (auto& line : lines) line.erase(0, line.find(" - ") + 3);
        return lines;
    }
    fs::path write(std::string_view name, std::string_view text) {
        tmp_.write(name, text);
        return root_ / name;
    }
    zeri::test::TempDir tmp_;
    // Bound to tmp_ during construction, so tmp_ has to stay declared above it: members are
    // initialised in declaration order.
    const fs::path& root_ = tmp_.path();
    fs::path logs_;
    int log_count_ = 0;
};

constexpr std::string_view kParseWarning =
    "WARN - zeri::gb28181::config - meet exception when try to parse the config file of GB28181";

TEST_F(Gb28181Files, ConfigFailuresLogOneWarning) {
    // A directory exists but cannot be read as a file, which leads to the read warning and not to
    // the one for a missing file.
    fs::create_directories(root_ / "dir.json");
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: the path as it stands
        std::string_view warning;
    };
    // The byte 0xE9 followed by a quote is not valid UTF-8, so latin1.json fails as a read, before
    // any parsing. Ports must be JSON integers up to 65535: 65536, -1, 5060.0 and the string
    // "5060" are all refused. A zero update_channel_interval or keep_alive_interval is refused, a
    // key may not appear twice even with the same value, and an optional record such as rtmp or
    // cascade must be complete once it is present.
    const Case cases[] = {
        {"missing.json", std::nullopt, "WARN - zeri::gb28181::config - the config file for GB28181 is missing"},
        {"dir.json", std::nullopt, "WARN - zeri::gb28181::config - meet exception when read setting of GB28181"},
        {"latin1.json", replaced(kMinimal, "\"gb\"", "\"g\xe9\""),
         "WARN - zeri::gb28181::config - meet exception when read setting of GB28181"},
        {"empty.json", "", kParseWarning},
        {"blank.json", " \n\t ", kParseWarning},
        {"trailing.json", std::string(kMinimal) + " x", kParseWarning},
        {"no_packet_dump.json", replaced(kMinimal, R"(, "packet_dump": true)", ""), kParseWarning},
        {"no_interval.json", replaced(kMinimal, R"(, "update_channel_interval": 1)", ""), kParseWarning},
        {"zero_interval.json", replaced(kMinimal, R"("update_channel_interval": 1)", R"("update_channel_interval": 0)"),
         kParseWarning},
        {"rtmp_short.json",
         replaced(kFull, R"(, "reconnect_interval": 1000)", ""), kParseWarning},
        {"port_too_big.json", replaced(kMinimal, "5060", "65536"), kParseWarning},
        {"port_negative.json", replaced(kMinimal, "5060", "-1"), kParseWarning},
        {"port_fraction.json", replaced(kMinimal, "5060", "5060.0"), kParseWarning},
        {"port_text.json", replaced(kMinimal, "5060", "\"5060\""), kParseWarning},
        {"cascade_port.json", replaced(kFull, "5070", "70000"), kParseWarning},
        {"duplicate_key.json", replaced(kMinimal, R"("app_name": "gb")", R"("app_name": "gb", "app_name": "gb")"),
         kParseWarning},
        {"enable_text.json", replaced(kMinimal, R"("enable": false)", R"("enable": "false")"), kParseWarning},
        {"cascade_incomplete.json", replaced(kFull, R"("device_expir_time": 3600, )", ""), kParseWarning},
        {"zero_keep_alive.json", replaced(kFull, R"("keep_alive_interval": 30)", R"("keep_alive_interval": 0)"),
         kParseWarning},
        {"array.json", "[]", kParseWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_log();
        const auto path = c.text ? write(c.name, *c.text) : root_ / c.name;
        EXPECT_FALSE(config::read(path));
        EXPECT_EQ(logged(), std::vector<std::string>{std::string(c.warning)});
    }
}

// The keys comment, at the top, and extra, under media, are looked up by nothing here; the
// document is still accepted, without a log line.
TEST_F(Gb28181Files, ReadsAWholeConfig) {
    start_log();
    auto conf = config::read(write("full.json", kFull));
    ASSERT_TRUE(conf);
    EXPECT_TRUE(logged().empty());
    const auto& l = conf->local;
    EXPECT_TRUE(l.enable);
    EXPECT_EQ(l.audio, true);
    EXPECT_EQ(l.ondemand, false);
    EXPECT_TRUE(l.is_debug);
    EXPECT_EQ(l.app_name, "gb");
    EXPECT_EQ(l.sip.host, "0.0.0.0");
    EXPECT_EQ(l.sip.port, 5060);
    EXPECT_EQ(l.sip.external_host, "203.0.113.5");
    EXPECT_EQ(l.sip.external_port, 15060);
    EXPECT_EQ(l.media.external_host, "");
    EXPECT_EQ(l.media.port_range, "20000_30000");
    EXPECT_EQ(l.media.sort_rtp_packet, true);
    EXPECT_EQ(l.media.stream_timeout, 6000u);
    EXPECT_FALSE(l.media.packet_dump);
    EXPECT_EQ(l.server_id, "34020000002000000001");
    EXPECT_EQ(l.domain_id, "3402000000");
    EXPECT_EQ(l.unified_password, "secret");
    EXPECT_EQ(l.update_channel_interval, 60u);
    ASSERT_TRUE(l.rtmp);
    EXPECT_EQ(l.rtmp->host, "10.0.0.9");
    EXPECT_EQ(l.rtmp->port, 1936);
    EXPECT_EQ(l.rtmp->connect_timeout, 3000u);
    EXPECT_EQ(l.rtmp->reconnect_interval, 1000u);
    EXPECT_EQ(l.media_dump, true);
    ASSERT_TRUE(conf->cascade);
    const auto& c = *conf->cascade;
    EXPECT_TRUE(c.enable);
    EXPECT_FALSE(c.is_debug);
    EXPECT_EQ(c.superior.sip.host, "198.51.100.1");
    EXPECT_EQ(c.superior.sip.port, 5061);
    EXPECT_EQ(c.superior.server_id, "44010000002000000001");
    EXPECT_EQ(c.superior.domain_id, "4401000000");
    EXPECT_EQ(c.superior.unified_password, "up");
    EXPECT_EQ(c.local.sip.host, "0.0.0.0");
    EXPECT_EQ(c.local.sip.port, 5070);
    EXPECT_EQ(c.device_expir_time, 3600u);
    EXPECT_EQ(c.keep_alive_interval, 30u);
    EXPECT_EQ(c.regist_retry_interval, 10u);

    EXPECT_EQ(config::advertised_sip_address(l), "203.0.113.5:15060");
    EXPECT_EQ(config::announced_media_host(l), "0.0.0.0");  // an empty external host is no host
    EXPECT_EQ(config::rtmp_target(l).port, 1936);
    EXPECT_EQ(config::media_timeout_ms(l), 6000u);
}

TEST_F(Gb28181Files, OptionalSettingsTakeTheirDefaults) {
    // The inner call gives the sip object a null external_host and an external_port of 0. The
    // outer one replaces the first "}}", which is still the end of the document because the sip
    // and media objects are each followed by a comma; it closes local and adds a null cascade
    // beside it. Null and 0 must act like absent keys, so both texts share the expectations below.
    const std::string with_nulls = replaced(
        replaced(kMinimal, R"("port": 5060})", R"("port": 5060, "external_host": null, "external_port": 0})"), "}}",
        "}, \"cascade\": null}");
    for (const auto& text : {std::string(kMinimal), with_nulls}) {
        SCOPED_TRACE(text);
        start_log();
        auto conf = config::read(write("minimal.json", text));
        ASSERT_TRUE(conf);
        EXPECT_FALSE(conf->cascade);
        EXPECT_FALSE(conf->local.rtmp);
        EXPECT_EQ(config::advertised_sip_address(conf->local), "127.0.0.1:5060");
        // Without an rtmp record the target is made of defaults: port 1935, and 2000 for both the
        // connect timeout and the reconnect interval.
        const auto rtmp = config::rtmp_target(conf->local);
        EXPECT_EQ(fmt::format("{}:{} {} {}", rtmp.host, rtmp.port, rtmp.connect_timeout, rtmp.reconnect_interval),
                  "127.0.0.1:1935 2000 2000");
        EXPECT_EQ(config::media_timeout_ms(conf->local), 4000u);
    }
}

TEST(Gb28181Config, ParsesTheMediaPortRange) {
    // The text is split at the first underscore and each side falls back alone, to 6970 for the
    // first port or 19999 for the last. In "7000_30000_1" the second side is "30000_1", not a
    // number, so the last port is 19999; in "70000_8000" the first side is above 65535, so it
    // becomes 6970 while 8000 is kept.
    const std::pair<std::string_view, std::pair<int, int>> cases[] = {
        {"20000_30000", {20000, 30000}}, {"6970-19999", {6970, 19999}}, {"_30000", {6970, 30000}},
        {"7000_30000_1", {7000, 19999}}, {"", {6970, 19999}},           {"7000_x", {7000, 19999}},
        {"70000_8000", {6970, 8000}},    {"7000_", {7000, 19999}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto [first, last] = config::media_port_range(text);
        EXPECT_EQ(std::make_pair(int{first}, int{last}), want);
    }
}

constexpr std::string_view kDevice =
    R"({"device_id":"%s","device_name":"%s","device_type":"IPC","local_ip":"10.0.0.5","local_port":5060,)"
    R"("external_ip":"10.0.0.5","external_port":5060,"signal_transport":"udp","media_transport":"udp",)"
    R"("channel_count":0,"state":"online","vendor":"","latest_heartbeat":0,"latest_regist":1700000000,)"
    R"("update_time":1700000000,"first_regist_time":1700000000,"expires":3600})";

// Fills the two marks in order: once the id has replaced the first, the second search finds the
// name's, so an id must not contain "%s" itself. The text goes in unescaped, which lets a caller
// pass JSON escapes such as \n for the parser to decode.
std::string device(std::string_view id, std::string_view name) {
    std::string out(kDevice);
    out.replace(out.find("%s"), 2, id);
    out.replace(out.find("%s"), 2, name);
    return out;
}

// A file loads as a whole or not at all: one bad record leaves the registry empty even when the
// record before it was good.
TEST_F(Gb28181Files, LoadsTheDeviceRegistry) {
    fs::create_directories(root_ / "dir.txt");
    const std::string target = "zeri::gb28181::config - ";
    const std::string a = "34020000001320000001", b = "34020000001320000002";
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string line;  // with the path in place of %p
        std::map<std::string, std::string> devices;  // id -> name
    };
    // A missing file is only an INFO, unlike one that exists but cannot be read or parsed. The
    // vendor may be empty but its key must be present. In duplicates.txt three records hold two
    // ids, so the logged count is 2 and the later name replaces the first.
    const Case cases[] = {
        {"missing.txt", std::nullopt, "INFO - " + target + "The GB28181 device file is not exist,skip it", {}},
        {"dir.txt", std::nullopt,
         "WARN - " + target + "meet exception when try to read gb28181 device info from the file : %p", {}},
        {"empty.txt", "", "INFO - " + target + "Can not find any GB28181 device from the file : %p", {}},
        {"object.txt", device(a, "x"), "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        {"broken.txt", "[" + device(a, "x"), "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        {"no_vendor.txt", "[" + device(a, "x") + "," + replaced(device(b, "y"), R"("vendor":"",)", "") + "]",
         "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        {"bad_port.txt", "[" + replaced(device(a, "x"), R"("local_port":5060)", R"("local_port":65536)") + "]",
         "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        // An id the network could not have brought in (here one that forges a log line) fails the file.
        {"forged_id.txt", "[" + device(a, "x") + "," + device(R"(3402\n2026-01-01 - ERROR - zeri - FORGED)", "y") + "]",
         "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        {"short_id.txt", "[" + device("1234", "x") + "]",
         "WARN - " + target + "meet exception when try to parse the gb28181 device info file", {}},
        {"empty_array.txt", "[]", "INFO - " + target + "count of device : 0", {}},
        {"two.txt", "[" + device(a, "x") + "," + replaced(device(b, "y"), "{", R"({"extra":1,)") + "]",
         "INFO - " + target + "count of device : 2", {{a, "x"}, {b, "y"}}},
        {"duplicates.txt", "[" + device(a, "first") + "," + device(b, "y") + "," + device(a, "later") + "]",
         "INFO - " + target + "count of device : 2", {{a, "later"}, {b, "y"}}},
    };
    auto& registry = zeri::gb28181::common::GB28181_DEVICE_LIST();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry outlives each pass, so devices loaded from an earlier file would otherwise
        // show up in this one's result.
        registry.clear();
        start_log();
        const auto path = c.text ? write(c.name, *c.text) : root_ / c.name;
        config::load_device_list(path);
        std::string line = c.line;
        if (auto p = line.find("%p"); p != std::string::npos) line.replace(p, 2, path.string());
        EXPECT_EQ(logged(), std::vector<std::string>{line});
        std::map<std::string, std::string> got;
        for (const auto& d : registry.snapshot()) got[d.device_id] = d.device_name;
        EXPECT_EQ(got, c.devices);
    }
    // Leaves no devices behind for other tests in the same process.
    registry.clear();
}

}  // namespace config_test
