// Catalog answers: the strict reader, their text encodings, and the merge into the channel list.
#include "gb28181/common/catalog_xml.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "gb28181/common/registry.h"
#include "gb28181/down/catalog.h"
#include "gb28181/down/sip_message.h"
#include "gb28181/down/sip_register.h"
#include "gb28181/gateway.h"
#include "gb28181/up/state.h"
#include "gb28181/up/timed_task.h"
#include "support/orvane_fixture.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace catalog_test {

using namespace zeri::gb28181;

// Devices registered for a test's length: catalogs are merged for registered devices only.
class Registered {
public:
    explicit Registered(std::vector<std::string> ids) : ids_(std::move(ids)) {
        for (const auto& id : ids_) common::GB28181_DEVICE_LIST().register_device({.device_id = id});
    }
    ~Registered() {
        for (const auto& id : ids_) common::forget_device(id);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    std::vector<std::string> ids_;
};

std::string item(std::string_view id, std::string_view extra = "<ParentID>p</ParentID>", std::string_view status = "ON") {
    return fmt::format("<Item><DeviceID>{}</DeviceID><Name>n</Name><CivilCode>c</CivilCode><Status>{}</Status>{}</Item>",
                       id, status, extra);
}

std::string response(std::string_view items, std::string_view list_attr = " Num=\"1\"", std::string_view sum = "1") {
    return fmt::format("<?xml version=\"1.0\"?><Response><CmdType>Catalog</CmdType><SN>7</SN>"
                       "<DeviceID>34020000001320000001</DeviceID><SumNum>{}</SumNum><DeviceList{}>{}</DeviceList></Response>",
                       sum, list_attr, items);
}

TEST(Gb28181Catalog, ReadsAnswersStrictly) {
    const std::string id = "34020000001310000001";
    struct Case {
        const char* name;
        std::string xml;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"minimal item", response(item(id)), true},
        {"own names", response("<Item><device_id>1</device_id><name>n</name><civil_code>c</civil_code><status>ON</status>"
                               "<parent_id>p</parent_id><start_state>START</start_state></Item>"), true},
        {"count as child", response("<Num>1</Num>" + item(id), ""), true},
        {"unknown elements", response(item(id, "<ParentID>p</ParentID><Owner>o</Owner><Longitude>1.5</Longitude>")) +
                                 "<!-- c -->", true},
        {"cdata text", response(item(id, "<ParentID><![CDATA[p]]></ParentID>")), true},
        {"no parent", response(item(id, "")), false},
        {"empty port", response(item(id, "<ParentID>p</ParentID><Port></Port>")), false},
        {"letter secrecy", response(item(id, "<ParentID>p</ParentID><Secrecy>x</Secrecy>")), false},
        {"parental too big", response(item(id, "<ParentID>p</ParentID><Parental>256</Parental>")), false},
        {"repeated field", response(item(id, "<ParentID>p</ParentID><parent_id>q</parent_id>")), false},
        {"case differs", response(item(id, "<parentid>p</parentid>")), false},
        {"no items", response("", " Num=\"0\""), false},
        {"no count", response(item(id), ""), false},
        {"count twice", response("<Num>1</Num>" + item(id)), false},
        {"item after another child", response(item(id) + "<X/>" + item(id)), false},
        {"empty SumNum", response(item(id), " Num=\"1\"", ""), false},
        {"no DeviceID", "<Response><CmdType>Catalog</CmdType><SN>1</SN><SumNum>1</SumNum><DeviceList Num=\"1\">" +
                            item(id) + "</DeviceList></Response>", false},
        {"not xml", "<Response><CmdType>", false},
        {"no element", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = common::read_catalog_response(c.xml);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    }
    auto r = common::read_catalog_response(response(item(id, "<ParentID> p </ParentID><Model></Model>")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->items[0].parent_id, "p");
    EXPECT_EQ(r->items[0].model, std::optional<std::string>(""));
    EXPECT_EQ(r->items[0].manufacturer, std::nullopt);
    EXPECT_EQ(r->sn, "7");
}

TEST(Gb28181Catalog, DecodesDeclaredChineseEncodings) {
    // "摄像机" in GB18030 bytes.
    const std::string name = "\xC9\xE3\xCF\xF1\xBB\xFA";
    const auto decl = [](std::string_view enc) { return fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>", enc); };
    const std::string utf8 = decl("utf-8");
    struct Case {
        std::string body;
        std::optional<std::string> text;  // none: refused
    };
    const Case cases[] = {
        {decl("GB2312") + "<a>" + name + "</a>", utf8 + "<a>摄像机</a>"},
        {decl("gbk") + "<a>" + name + "</a>", utf8 + "<a>摄像机</a>"},
        {decl("GB18030") + "<a>" + name + "</a>", utf8 + "<a>摄像机</a>"},
        // UTF-8 under a GB declaration stays UTF-8: one name would decode to other characters,
        // two would not decode at all.
        {decl("GB2312") + "<a>前门</a>", utf8 + "<a>前门</a>"},
        {decl("GB2312") + "<a>前门</a><b>后院</b>", utf8 + "<a>前门</a><b>后院</b>"},
        {decl("GB18030") + "<a>摄像机</a>", utf8 + "<a>摄像机</a>"},
        {decl("GB2312") + "<a>gate</a>", utf8 + "<a>gate</a>"},
        {"<a>摄像机</a>", "<a>摄像机</a>"},
        {decl("ISO-8859-1") + "<a>\xE9</a>", std::nullopt},
        {"<a>" + name + "</a>", std::nullopt},
        {decl("GB2312") + "<a>\xFF\xFF</a>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(common::manscdp_body_to_utf8(c.body), c.text);
    }
}

TEST(Gb28181Catalog, MergesKnownChannelsAndGathersParts) {
    const std::string dev = "34020000001320000077";
    const Registered registered({dev});
    auto& list = common::GB28181_CHANNEL_LIST();
    const auto channels = [&] { return list.of(dev); };
    const auto read = [](const std::string& xml) { return common::ChannelTable(common::read_catalog_response(xml)->items); };

    // A new list keeps the items as they come; ids that are no GB28181 ids never enter it.
    down::update_channels(dev, read(response(item("34020000001310000001") + item("34020000001310000001") + item("bad"))), 10);
    EXPECT_EQ(channels().size(), 2u);
    down::set_started(dev, "34020000001310000001", true);

    // Known: status, address, port and time follow; name and stream state stay. Unreported: gone.
    down::update_channels(dev,
                          read(response("<Item><DeviceID>34020000001310000001</DeviceID><Name>new</Name><CivilCode>c</CivilCode>"
                                        "<Status>ONLINE</Status><ParentID>p</ParentID><Port>9</Port></Item>" +
                                        item("34020000001310000002"))),
                          20);
    auto now = channels();
    ASSERT_EQ(now.size(), 3u);  // the earlier duplicate is merged into the first
    EXPECT_EQ(now[0].name, "n");
    EXPECT_EQ(now[0].status, "OFFLINE");
    EXPECT_EQ(now[0].start_state, "START");
    EXPECT_EQ(now[0].port, 9);
    EXPECT_EQ(now[0].update_time, 20u);
    EXPECT_EQ(now[2].status, "ONLINE");
    EXPECT_EQ(now[2].type, "摄像机");

    // A catalog in three parts: nothing changes until the last one, then all of it counts.
    const auto part = [&](std::string_view id) {
        auto r = common::read_catalog_response(
            response(item(id), " Num=\"1\"", "3").replace(response("", "").find("34020000001320000001"), 20, dev));
        return *r;
    };
    down::take_catalog_part(dev, part("34020000001310000011"));
    down::take_catalog_part(dev, part("34020000001310000012"));
    EXPECT_EQ(channels().size(), 3u);
    down::take_catalog_part(dev, part("34020000001310000013"));
    EXPECT_EQ(channels().size(), 3u);
    EXPECT_EQ(channels()[0].device_id, "34020000001310000011");

    // A part naming another device than its sender changes nothing.
    down::take_catalog_part("34020000001320000078", part("34020000001310000014"));
    EXPECT_TRUE(list.of("34020000001320000078").empty());
}

// How often `what` stands in `text`.
std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A channel as a catalog item reports it.
common::Channel reported(std::string id, std::string status = "ON") {
    common::Channel c;
    c.device_id = std::move(id);
    c.name = "n";
    c.civil_code = "c";
    c.status = std::move(status);
    c.parent_id = "p";
    return c;
}

TEST(Gb28181Catalog, MergesByIdentifier) {
    auto& list = common::GB28181_CHANNEL_LIST();
    const std::string A = "34020000001310000051", B = "34020000001310000052", C = "34020000001310000053";
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> known;  // none: the device has no list yet
        std::vector<std::string> report;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"new list keeps repeats", std::nullopt, {A, A, B}, {A, A, B}},
        {"known stay in place, new appended", std::vector{A, B}, {C, B, A}, {A, B, C}},
        {"unreported go", std::vector{A, B, C}, {B}, {B}},
        {"a repeat in the answer merges into the first", std::vector{A}, {A, B, B}, {A, B}},
        {"repeats of the list stay while reported", std::vector{A, A}, {A}, {A, A}},
        {"an empty answer empties the list", std::vector{A, B}, {}, {}},
    };
    const std::string dev = "34020000001320000051";
    const Registered registered({dev});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list.erase(dev);
        if (c.known) {
            std::vector<common::Channel> known;
            for (const auto& id : *c.known) known.push_back(reported(id));
            down::update_channels(dev, common::ChannelTable(known), 10);
            for (const auto& id : *c.known) list.set_start_state(dev, id, true);
        }
        std::vector<common::Channel> items;
        for (const auto& id : c.report) {
            auto ch = reported(id, "OFF");
            ch.name = "renamed";
            ch.port = 9;
            items.push_back(std::move(ch));
        }
        down::update_channels(dev, common::ChannelTable(items), 20);
        const auto now = list.of(dev);
        std::vector<std::string> ids;
        for (const auto& ch : now) ids.push_back(ch.device_id);
        EXPECT_EQ(ids, c.after);
        std::set<std::string> seen;
        for (const auto& ch : now) {
            if (!seen.insert(ch.device_id).second) continue;  // a repeat is not the one merged into
            const bool was_known = c.known && std::ranges::count(*c.known, ch.device_id) > 0;
            // A known channel keeps its name and stream state; status, port and time follow.
            EXPECT_EQ(ch.name, was_known ? "n" : "renamed") << ch.device_id;
            EXPECT_EQ(ch.start_state, was_known ? "START" : "NOTSTART") << ch.device_id;
            EXPECT_EQ(ch.status, "OFFLINE");
            EXPECT_EQ(ch.port, 9);
            EXPECT_EQ(ch.update_time, 20u);
        }
    }
}

TEST(Gb28181Catalog, KeepsAtMostTheBoundOfChannelsPerDevice) {
    zeri::test::ts::LogCapture log;
    auto& list = common::GB28181_CHANNEL_LIST();
    const auto channels = [](std::size_t from, std::size_t n) {
        std::vector<common::Channel> out;
        for (std::size_t i = from; i < from + n; ++i) out.push_back(reported(fmt::format("340200000013{:08}", i)));
        return out;
    };
    const auto ids = [&](std::size_t from, std::size_t n) { return common::ChannelTable(channels(from, n)); };
    const auto warnings = [&] {
        return occurrences(log.text("gb28181-down-signal.log"), "has 65545 channels, keep the first 65535");
    };
    const std::string dev = "34020000001320000052";
    const Registered registered({dev});
    constexpr std::size_t bound = down::kMaxChannelsPerDevice;
    ASSERT_EQ(bound, 65535u);

    // A new list, then a merge into it: each time the first channels of the answer, and one warning.
    down::update_channels(dev, ids(0, bound + 10), 10);
    auto now = list.of(dev);
    ASSERT_EQ(now.size(), bound);
    EXPECT_EQ(now.back().device_id, fmt::format("340200000013{:08}", bound - 1));
    EXPECT_EQ(warnings(), 1u);
    down::update_channels(dev, ids(5, bound + 10), 20);
    now = list.of(dev);
    ASSERT_EQ(now.size(), bound);
    EXPECT_EQ(now.front().device_id, fmt::format("340200000013{:08}", 5));
    EXPECT_EQ(now.back().device_id, fmt::format("340200000013{:08}", bound + 4));
    EXPECT_EQ(warnings(), 2u);

    // A list that came with a repeated id stays within the bound when a new channel joins.
    list.erase(dev);
    auto repeated = channels(0, bound - 1);
    repeated.push_back(reported(repeated.front().device_id));
    down::update_channels(dev, common::ChannelTable(repeated), 30);
    ASSERT_EQ(list.of(dev).size(), bound);
    down::update_channels(dev, ids(0, bound), 40);
    EXPECT_EQ(list.of(dev).size(), bound);
    EXPECT_EQ(warnings(), 2u);
}

TEST(Gb28181Catalog, PackedChannelsGiveBackEveryField) {
    common::Channel full = reported("34020000001310000001");
    full.name = std::string(300, 'x') + "摄像机";  // a length of two bytes
    full.type = "IPC";
    full.manufacturer = "";
    full.model = "m";
    full.address = std::string(20000, 'a');
    full.parental = 255;
    full.safety_way = 0;
    full.register_way = 1;
    full.secrecy = 128;
    full.ip_address = "::1";
    full.port = 65535;
    full.update_time = std::numeric_limits<std::uint64_t>::max();
    common::Channel bare;  // every text empty, every optional field absent
    std::vector<common::Channel> channels{full, bare, reported("34020000001310000002", "OFF"), full};
    channels[3].update_time = 0;
    channels[3].port = 0;
    const common::ChannelTable table(channels);
    ASSERT_EQ(table.size(), channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.at(i), channels[i]);
        EXPECT_EQ(table.id(i), channels[i].device_id);
        EXPECT_EQ(table.status(i), channels[i].status);
    }
}

TEST(Gb28181Catalog, KeepsAtMostTheBoundOfChannelsOfAllDevices) {
    zeri::test::ts::LogCapture log;
    const std::string A = "34020000001320000061", B = "34020000001320000062", C = "34020000001320000063",
                      D = "34020000001320000064", E = "34020000001320000065";
    const Registered registered({A, B, C, D, E});
    auto& devices = common::GB28181_DEVICE_LIST();
    common::ChannelList list(100);
    const auto gone = [&](const std::string& id) { return [&, id] { EXPECT_TRUE(common::forget_device(id, devices, list)); }; };
    const auto back = [&](const std::string& id) { return [&, id] { devices.register_device({.device_id = id}); }; };
    const auto both = [](std::function<void()> a, std::function<void()> b) { return [=] {
        a();
        b();
    }; };
    struct Step {
        const char* name;
        std::string device;
        std::size_t reported, kept, total;
        std::function<void()> before = {};
        std::vector<std::string> dropped = {};  // devices whose channels make room, in this order
    };
    const Step steps[] = {
        {"the first device keeps what it reports", A, 60, 60, 60},
        {"the next one is cut to what is left", B, 60, 40, 100},
        {"a device's own channels make room for its next catalog", A, 70, 60, 100},
        {"none left for another", C, 5, 0, 100},
        {"a smaller catalog gives room back", A, 10, 10, 50},
        {"which the next catalog takes", C, 55, 50, 100},
        {"a device gone keeps its channels", C, 50, 50, 100, gone(B)},
        {"a registered device's catalog takes a gone one's room", A, 40, 40, 90, {}, {B}},
        {"the device gone longest goes first, and only as many as needed", D, 30, 30, 70, both(gone(C), gone(A)), {C}},
        {"a device that registered again keeps its channels", E, 40, 30, 100, back(A)},
        {"a catalog that came after its device went is merged", D, 20, 20, 90, gone(D)},
        {"then makes room like any gone device's", E, 50, 50, 90, {}, {D}},
    };
    std::map<std::string, std::size_t> listed;  // what each device's list should hold
    std::size_t drops = 0;
    const auto drop_lines = [&] {
        return occurrences(log.text("gb28181-down-signal.log"), "is not registered any more, drop its");
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before();
        std::vector<common::Channel> items;
        for (std::size_t i = 0; i < s.reported; ++i) items.push_back(reported(fmt::format("{}{:06}", s.device.substr(0, 14), i)));
        down::update_channels(s.device, common::ChannelTable(items), 10, list);
        const auto now = list.of(s.device);
        ASSERT_EQ(now.size(), s.kept);
        if (s.kept > 0) {
            EXPECT_EQ(now.back().device_id, items[s.kept - 1].device_id);
        }
        EXPECT_EQ(list.total(), s.total);
        const auto warning = fmt::format("the catalog of device {} has {} channels, keep the first {}", s.device,
                                         s.reported, s.kept);
        EXPECT_EQ(log.text("gb28181-down-signal.log").find(warning) != std::string::npos, s.kept < s.reported) << warning;
        // One line for each device whose channels went; every other list stays as it was.
        for (const auto& d : s.dropped) {
            const auto line = fmt::format("the device {} is not registered any more, drop its {} channels to make room for device {}",
                                          d, listed[d], s.device);
            EXPECT_NE(log.text("gb28181-down-signal.log").find(line), std::string::npos) << line;
            listed.erase(d);
        }
        drops += s.dropped.size();
        EXPECT_EQ(drop_lines(), drops);
        listed[s.device] = s.kept;
        for (const auto& [id, size] : listed) EXPECT_EQ(list.of(id).size(), size) << id;
        for (const auto& d : s.dropped) EXPECT_FALSE(list.find(d)) << d;
    }
}

TEST(Gb28181Catalog, ADeviceThatGoesKeepsItsChannels) {
    auto& list = common::GB28181_CHANNEL_LIST();
    const std::string dev = "34020000001320000071";
    const common::ChannelTable items(std::vector{reported("34020000001310000071"), reported("34020000001310000072")});
    struct Case {
        const char* name;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"deleted through the servers", [&] { EXPECT_TRUE(erase_device(dev)); }},
        {"saying goodbye", [&] { down::delete_device(dev); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Registered registered({dev});
        down::update_channels(dev, items, 10);
        list.set_start_state(dev, "34020000001310000072", true);
        const auto before = list.of(dev);
        const auto total = list.total();
        c.remove();
        EXPECT_FALSE(common::GB28181_DEVICE_LIST().contains(dev));
        // Listed as before, the start state with them, and numbered for the superior platform.
        EXPECT_EQ(list.of(dev), before);
        EXPECT_EQ(list.of(dev).at(1).start_state, "START");
        EXPECT_EQ(list.total(), total);
        up::GB28181_CASCADE_CHANNEL_LIST().clear();
        up::timed_task::number_channels("34020000002000000001", "3402000000");
        EXPECT_TRUE(up::GB28181_CASCADE_CHANNEL_LIST().numbered(dev + "_34020000001310000071"));
        EXPECT_TRUE(up::GB28181_CASCADE_CHANNEL_LIST().numbered(dev + "_34020000001310000072"));
        up::GB28181_CASCADE_CHANNEL_LIST().clear();
        // A catalog that was on its way is merged as any other.
        down::update_channels(dev, common::ChannelTable(std::vector{reported("34020000001310000072", "OFF")}), 20);
        ASSERT_EQ(list.of(dev).size(), 1u);
        EXPECT_EQ(list.of(dev)[0].status, "OFFLINE");
        EXPECT_EQ(list.of(dev)[0].start_state, "START");
        list.erase(dev);
    }
}

// One part of a catalog of `dev` with serial number `sn` and SumNum `sum`.
common::CatalogResponse catalog_part(std::string_view dev, std::string_view sn, std::string_view sum,
                                     std::initializer_list<std::string_view> ids) {
    std::string items;
    for (auto id : ids) items += item(id);
    auto r = common::read_catalog_response(fmt::format(
        "<Response><CmdType>Catalog</CmdType><SN>{}</SN><DeviceID>{}</DeviceID><SumNum>{}</SumNum>"
        "<DeviceList Num=\"{}\">{}</DeviceList></Response>",
        sn, dev, sum, ids.size(), items));
    EXPECT_TRUE(r) << r.error();
    return *r;
}

TEST(Gb28181Catalog, RetransmittedPartsAddNothing) {
    zeri::runtime::start_main_threads(2);
    auto& list = common::GB28181_CHANNEL_LIST();
    const auto ids_of = [&](const std::string& dev) {
        std::vector<std::string> ids;
        for (const auto& c : list.of(dev)) ids.push_back(c.device_id);
        std::ranges::sort(ids);
        return ids;
    };
    const std::vector<std::string> all = {"34020000001310000031", "34020000001310000032", "34020000001310000033",
                                          "34020000001310000034"};
    const std::vector<std::string> q = {"34020000001310000041", "34020000001310000042", "34020000001310000043",
                                        "34020000001310000044"};
    // Each run its own SN and empty lists: gatherings are remembered a while after they close, and
    // channels after their device goes.
    static int runs = 0;
    const std::string sn = std::to_string(31 + runs++);
    const auto first = [&](std::string_view dev) { return catalog_part(dev, sn, "4", {all[0], all[1]}); };
    const auto second = [&](std::string_view dev) { return catalog_part(dev, sn, "4", {all[2], all[3]}); };
    const down::PartOrigin a{"call-a", "10 MESSAGE"}, b{"call-b", "11 MESSAGE"}, c{"call-c", "12 MESSAGE"};
    // Where a gathering completes at once its window is not the point: the product's own (the
    // default), longer than any gap between two calls. The rows about the window's end have a
    // short one and measure it.
    constexpr auto wait = std::chrono::milliseconds(100);
    const std::vector<std::string> devices = {"34020000001320000031", "34020000001320000032", "34020000001320000033",
                                              "34020000001320000034"};
    const Registered registered(devices);
    for (const auto& dev : devices) list.erase(dev);

    // The first part twice, then the second: all four, at once.
    const std::string twice = "34020000001320000031";
    down::take_catalog_part(twice, first(twice), a);
    down::take_catalog_part(twice, first(twice), a);
    down::take_catalog_part(twice, second(twice), b);
    EXPECT_EQ(ids_of(twice), all);

    // The same items again under another Call-ID count once too.
    const std::string resent = "34020000001320000032";
    down::take_catalog_part(resent, first(resent), a);
    down::take_catalog_part(resent, first(resent), c);
    down::take_catalog_part(resent, second(resent), b);
    EXPECT_EQ(ids_of(resent), all);

    // A retransmission after the catalog was merged opens no gathering that would replace it: a
    // part alone with the same window, taken after it, is merged once its window is over, and the
    // catalog is still whole then.
    const std::string late = "34020000001320000033";
    const std::string alone = "34020000001320000034";
    down::take_catalog_part(late, first(late), a);
    down::take_catalog_part(late, second(late), b);
    down::take_catalog_part(late, first(late), a, wait);
    const auto sent_alone = std::chrono::steady_clock::now();
    down::take_catalog_part(alone, first(alone), a, wait);
    const bool alone_at_first = ids_of(alone).empty();
    const auto looked = std::chrono::steady_clock::now();
    EXPECT_TRUE(zeri::test::eventually([&] { return !ids_of(alone).empty(); }));
    const auto merged_by = std::chrono::steady_clock::now();
    EXPECT_EQ(ids_of(late), all);

    // A part that never gets its sibling is merged alone once the wait is over, not before.
    if (looked - sent_alone < wait) { EXPECT_TRUE(alone_at_first); }
    EXPECT_GE(merged_by - sent_alone, wait);
    EXPECT_EQ(ids_of(alone).size(), 2u);

    // A new answer under the same SN, with other channels, is a catalog of its own.
    down::take_catalog_part(late, catalog_part(late, sn, "4", {q[0], q[1]}), {"call-d", "1 MESSAGE"});
    down::take_catalog_part(late, catalog_part(late, sn, "4", {q[2], q[3]}), {"call-e", "1 MESSAGE"});
    EXPECT_EQ(ids_of(late), q);
    zeri::runtime::stop_main();
}

TEST(Gb28181Catalog, TellsMessagesApart) {
    EXPECT_EQ(down::message_kind("<CmdType>Catalog</CmdType><CmdType>Keepalive</CmdType>"), down::MessageKind::KeepAlive);
    EXPECT_EQ(down::message_kind("<CmdType>Catalog</CmdType>"), down::MessageKind::Catalog);
    EXPECT_EQ(down::message_kind("<CmdType>DeviceInfo</CmdType>"), down::MessageKind::Other);
}

}  // namespace catalog_test
