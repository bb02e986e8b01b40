/*
 * Checks how device and channel records turn into JSON text and back, how a device type follows
 * from an id, and how the device registry is saved to disk and aged. sample() gives the record
 * that the device cases compare with or alter one piece at a time. The reading and writing cases
 * keep no state, but the last two tests work on the registry from GB28181_DEVICE_LIST(), which
 * outlives a test. So both clear it before filling it and leave it empty.
 */
#include "gb28181/common/records.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "gb28181/common/registry.h"
#include "gb28181/down/timed_task.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace records_test {

namespace fs = std::filesystem;
using zeri::gb28181::common::Channel;
using zeri::gb28181::common::DeviceRegistInfo;

constexpr const char* kA = "34020000001320000001";
constexpr const char* kB = "34020000001320000002";

// The 17 values are given by position and must follow the field order of DeviceRegistInfo. Two
// neighbours of the same type, such as the times near the end, could be swapped without a compile
// error, and the text comparison in the first test would then fail.
DeviceRegistInfo sample(std::string id) {
    return {std::move(id), "", "IPC", "10.0.0.5", 5060, "198.51.100.7", 40000, "udp", "udp", 0, "online", "",
            0, 1700000000, 1700000001, 1699999999, 3600};
}

TEST(Gb28181Records, WritesTheRegistryFileCompactInFieldOrder) {
    const std::string one =
        R"({"device_id":"34020000001320000001","device_name":"","device_type":"IPC","local_ip":"10.0.0.5","local_port":5060,)"
        R"("external_ip":"198.51.100.7","external_port":40000,"signal_transport":"udp","media_transport":"udp",)"
        R"("channel_count":0,"state":"online","vendor":"","latest_heartbeat":0,"latest_regist":1700000000,)"
        R"("update_time":1700000001,"first_regist_time":1699999999,"expires":3600})";
    auto two = one;
    // Both ids have 20 digits, and find() stops at the first match, which is the device_id value.
    two.replace(two.find("34020000001320000001"), 20, "34020000001320000002");
    EXPECT_EQ(zeri::gb28181::common::write_device_file_text({sample(kA), sample(kB)}), "[" + one + "," + two + "]");
    // No devices give an empty text rather than "[]"; the save test below relies on this when the
    // registry has been cleared.
    EXPECT_EQ(zeri::gb28181::common::write_device_file_text({}), "");

    auto back = zeri::gb28181::common::read_device_file_text("[" + one + "," + two + "]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (std::vector{sample(kA), sample(kB)}));
}

TEST(Gb28181Records, ReadsADeviceStrictly) {
    const std::string good = zeri::json::compact(zeri::gb28181::common::device_to_json(sample(kA)));
    // Each call alters a fresh copy of `good`, so every case differs from a readable record in one
    // place. `from` has to occur in it: otherwise find() gives npos and replace() throws.
    const auto with = [&](std::string_view from, std::string_view to) {
        auto s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::optional<std::string> error;  // nullopt: read
    };
    const std::string refused = "";  // refused; the reader's wording is its own
    // The numbers lie just outside their fields: 65536 is one more than 16 bits hold, 4294967296
    // one more than 32 bits hold. 0.0 is refused although it equals zero, and so is a key given
    // twice with the same value, while an unknown key is passed over. In the forged id the raw
    // string keeps the backslash and the n, so it is the JSON reader that makes a line break of
    // them.
    const Case cases[] = {
        {good, std::nullopt},
        {with("{", R"({"unknown":[1],)"), std::nullopt},
        {with(R"("vendor":"",)", ""), "missing field `vendor`"},
        {with(R"("expires":3600)", R"("expires":-1)"), refused},
        {with(R"("local_port":5060)", R"("local_port":65536)"), refused},
        {with(R"("expires":3600)", R"("expires":4294967296)"), refused},
        {with(R"("state":"online")", R"("state":1)"), refused},
        {with(R"("latest_heartbeat":0)", R"("latest_heartbeat":0.0)"), refused},
        {with(R"("vendor":"")", R"("vendor":"","vendor":"")"), refused},
        // Ids are held to the form the network's are: a crafted one would reach log lines.
        {with(kA, "1234"), "a device id is not 20 digits"},
        {with(kA, R"(34020000001320000001\n2026-01-01 - ERROR - zeri - FORGED)"), "a device id is not 20 digits"},
        {with(kA, "3402000000132000000x"), "a device id is not 20 digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = zeri::gb28181::common::read_device_file_text("[" + c.text + "]");
        // On success the text streamed to the check must not ask for error(), as there is none to
        // give.
        if (!c.error) {
            EXPECT_TRUE(got) << (got ? "" : got.error());
            continue;
        }
        ASSERT_FALSE(got);
        if (!c.error->empty()) {
            EXPECT_EQ(got.error(), *c.error);
        }
    }
    // The array form of the 17 values reads the same record.
    auto positional = zeri::gb28181::common::device_from_json(
        *zeri::json::parse(R"(["34020000001320000001","","IPC","10.0.0.5",5060,"198.51.100.7",40000,"udp","udp",0,"online","",)"
                           R"(0,1700000000,1700000001,1699999999,3600])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(*positional, sample(kA));
}

TEST(Gb28181Records, WritesAChannelWithNullForMissingValues) {
    Channel ch;
    ch.device_id = "34020000001320000001";
    ch.name = "cam";
    ch.civil_code = "3402";
    ch.status = "ONLINE";
    ch.parent_id = "34020000001110000001";
    ch.port = 554;
    // Zero here and the empty model below are values that were set, so they must come out as 0 and
    // "" and not as null.
    ch.secrecy = 0;
    ch.model = "";
    const auto text = zeri::json::compact(zeri::gb28181::common::channel_to_json(ch));
    EXPECT_EQ(text,
              R"({"device_id":"34020000001320000001","name":"cam","type":null,"civil_code":"3402",)"
              R"("status":"ONLINE","parent_id":"34020000001110000001","manufacturer":null,"model":"",)"
              R"("address":null,"parental":null,"safety_way":null,"register_way":null,"secrecy":0,)"
              R"("ip_address":null,"port":554,"start_state":null,"update_time":null})");
    // Reading the text back has to leave the null fields unset, or the record would differ from
    // `ch`.
    auto back = zeri::gb28181::common::channel_from_json(*zeri::json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, ch);
}

TEST(Gb28181Records, NamesDeviceTypesByTheirCode) {
    // The three digits after the first ten decide: 3402000000 132 0000001 is an IPC, 111 a DVR.
    // Thirteen characters are therefore enough and twelve are too few. The last id is also 13
    // bytes long, but its final three are one UTF-8 character and no digits.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"34020000001320000001", "IPC"},  {"34020000001110000001", "DVR"},
        {"34020000001300000001", "硬盘录像机"}, {"34020000002160000001", "虚拟分组"},
        {"34020000001190000001", "--"},   {"34020000002060000001", "--"},
        {"3402000000132", "IPC"},         {"340200000013", "--"},
        {"", "--"},                       {"3402000000\xe6\x91\x84", "--"},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(zeri::gb28181::common::get_device_type_from_id(id), name);
    }
}

TEST(Gb28181Records, SavesTheRegistryFileOnlyWhenItChanged) {
    zeri::test::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "device");
    const auto file = tmp.path() / "device" / "gbdevice.txt";
    auto& registry = zeri::gb28181::common::GB28181_DEVICE_LIST();
    const auto read = [&] { return tmp.read("device/gbdevice.txt"); };
    registry.clear();
    registry.put_all({sample(kB), sample(kA)});
    // Carries the text of the previous save from call to call; save_device_file compares with it
    // and updates it.
    std::string last;
    ASSERT_TRUE(zeri::gb28181::down::timed_task::save_device_file(file, last));
    auto back = zeri::gb28181::common::read_device_file_text(read());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 2u);
    EXPECT_EQ(last, read());
    EXPECT_EQ(std::filesystem::status(file).permissions(), fs::perms(0644));

    // Unchanged: the file is not touched (a removed file stays away).
    std::filesystem::remove(file);
    // Having nothing to write still counts as success.
    ASSERT_TRUE(zeri::gb28181::down::timed_task::save_device_file(file, last));
    EXPECT_FALSE(std::filesystem::exists(file));

    registry.clear();
    // The text of an empty registry differs from the remembered one, so the file is written again,
    // this time with no content.
    ASSERT_TRUE(zeri::gb28181::down::timed_task::save_device_file(file, last));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read(), "");
}

}  // namespace records_test

namespace records_test {

TEST(Gb28181Records, DevicesRunOutAfterTheirExpiry) {
    auto& registry = zeri::gb28181::common::GB28181_DEVICE_LIST();
    // The time is passed in, so the limits can be tested to the second without a clock.
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        const char* id;
        std::uint64_t update_time;
        const char* state;
    };
    // sample() sets expires to 3600, so an age of 3600 seconds is still online and 3601 is not.
    // For a time ahead of `now` an unsigned subtraction would wrap to a huge number instead of
    // giving -10; offline is the expected state there.
    const std::vector<Case> cases = {
        {"one second too old", now - 3601, "offline"},
        {"exactly its expiry", now - 3600, "online"},
        {"just seen", now, "online"},
        {"seen in the future", now + 10, "offline"},
    };
    registry.clear();
    for (const auto& c : cases) {
        auto d = sample(c.id);
        d.update_time = c.update_time;
        d.state = "online";
        registry.put_all({d});
    }
    zeri::gb28181::down::timed_task::mark_expired_devices(now);
    // value() throws if the device is gone, so this also shows that expiry changes the state and
    // keeps the entry.
    for (const auto& c : cases) EXPECT_EQ(registry.find(c.id).value().state, c.state) << c.id;
    registry.clear();
}

}  // namespace records_test
