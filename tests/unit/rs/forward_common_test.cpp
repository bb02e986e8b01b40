// Engine forward entries from stored forward documents, the forward document built from a
// request body, and the filters of the two forward lists.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "rs/forward/change.h"
#include "rs/forward/common.h"
#include "rs/forward/filters.h"
#include "util/text.h"

// Named, not anonymous: the test files are compiled in batches.
namespace rs_forward_common_test {

namespace fwd = zeri::rs::forward;
using boost::json::value;

value parse(std::string_view text) { return *zeri::json::parse(text); }
using zeri::json::compact;

// ---- one document fetched by name ---------------------------------------------------------

struct EntryCase {
    const char* name;
    const char* doc;    // stored forward document
    const char* entry;  // compact, key order included; nullptr: cannot be converted, left as it was
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class RsForwardEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RsForwardEntry, ConvertsInPlace) {
    const auto& c = GetParam();
    value doc = parse(c.doc);
    const value before = doc;
    const bool ok = fwd::adapter_forward_to_engine("f1", doc);
    if (c.entry) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(compact(doc), c.entry);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(compact(doc), compact(before));
    }
}

#define HEAD R"("app_name":"live","stream_name":"s1",)"

INSTANTIATE_TEST_SUITE_P(
    KeyOrders, RsForwardEntry,
    ::testing::Values(
        EntryCase{"UdpFull",
                  "{" HEAD R"("protocol":"UDP","host":"10.0.0.2","port":5000,"send_buf_size":1000,"bind_local_ip":"192.168.1.10"})",
                  R"({"name":"f1","local_bind":{"host":"192.168.1.10","port":0},"protocol":"UDP","url":"udp://10.0.0.2:5000","send_buf_size":1000})"},
        EntryCase{"UdpBareLowerCase", "{" HEAD R"("protocol":"udp","host":"10.0.0.2","port":5000})",
                  R"({"name":"f1","url":"udp://10.0.0.2:5000","protocol":"udp","send_buf_size":524288})"},
        EntryCase{"RtmpFull", "{" HEAD R"("protocol":"RTMP","url":"rtmp://h/live/s","ssl":true,"bind_local_ip":"1.2.3.4"})",
                  R"({"name":"f1","bind_local_ip":"1.2.3.4","protocol":"RTMP","url":"rtmps://h/live/s","ssl":true})"},
        EntryCase{"RtmpBare", "{" HEAD R"("protocol":"RTMP","url":"rtmp://h/live/s"})",
                  R"({"name":"f1","url":"rtmp://h/live/s","protocol":"RTMP"})"},
        EntryCase{"SrtCallerOptions", "{" HEAD R"("protocol":"SRTCALLER","host":"h","port":9000,"latency":120,"sndbuf":7,"fc":256})",
                  R"({"name":"f1","protocol":"SRTCALLER","url":"srt://h:9000?mode=caller&latency=120&sndbuf=7&fc=256"})"},
        EntryCase{"SrtListenerBare", "{" HEAD R"("protocol":"SRTLISTENER","host":"0.0.0.0","port":9000})",
                  R"({"name":"f1","protocol":"SRTLISTENER","url":"srt://0.0.0.0:9000?mode=listener"})"}));

INSTANTIATE_TEST_SUITE_P(
    Values, RsForwardEntry,
    ::testing::Values(
        EntryCase{"UdpSendBufZeroKept", R"({"protocol":"UDP","host":"h","port":1,"send_buf_size":0})",
                  R"({"protocol":"UDP","url":"udp://h:1","name":"f1","send_buf_size":0})"},
        EntryCase{"UdpSendBufNegative", R"({"protocol":"UDP","host":"h","port":1,"send_buf_size":-1})",
                  R"({"protocol":"UDP","url":"udp://h:1","name":"f1","send_buf_size":524288})"},
        EntryCase{"UdpSendBufFraction", R"({"protocol":"UDP","host":"h","port":1,"send_buf_size":1.5})",
                  R"({"protocol":"UDP","url":"udp://h:1","name":"f1","send_buf_size":524288})"},
        EntryCase{"UdpSendBufText", R"({"protocol":"UDP","host":"h","port":1,"send_buf_size":"1000"})",
                  R"({"protocol":"UDP","url":"udp://h:1","name":"f1","send_buf_size":524288})"},
        EntryCase{"UdpEmptyBindIpStays", R"({"protocol":"udp","host":"h","port":1,"bind_local_ip":""})",
                  R"({"protocol":"udp","url":"udp://h:1","name":"f1","bind_local_ip":"","send_buf_size":524288})"},
        EntryCase{"UdpLocalBindKeepsItsKeys",
                  R"({"protocol":"udp","host":"h","port":1,"local_bind":{"x":1,"port":9},"bind_local_ip":"1.1.1.1"})",
                  R"({"protocol":"udp","url":"udp://h:1","name":"f1","local_bind":{"x":1,"port":0,"host":"1.1.1.1"},"send_buf_size":524288})"},
        EntryCase{"SrtTextLatencyStays", R"({"protocol":"srtcaller","host":"h","port":9000,"latency":"120","fc":256})",
                  R"({"protocol":"srtcaller","name":"f1","latency":"120","url":"srt://h:9000?mode=caller&fc=256"})"},
        EntryCase{"RtmpsKept", R"({"protocol":"rtmp","url":"rtmps://h/live/s","ssl":true})",
                  R"({"protocol":"rtmp","url":"rtmps://h/live/s","ssl":true,"name":"f1"})"},
        EntryCase{"RtmpSchemeAnyCase", R"({"protocol":"rtmp","url":"RTMP://h/live/s","ssl":true})",
                  R"({"protocol":"rtmp","url":"rtmps://h/live/s","ssl":true,"name":"f1"})"},
        EntryCase{"RtmpOtherSchemeUnchanged", R"({"protocol":"rtmp","url":"http://h/x","ssl":true})",
                  R"({"protocol":"rtmp","url":"http://h/x","ssl":true,"name":"f1"})"},
        EntryCase{"RtmpShortUrl", R"({"protocol":"rtmp","url":"rt","ssl":true})",
                  R"({"protocol":"rtmp","url":"rt","ssl":true,"name":"f1"})"},
        EntryCase{"RtmpMultiByteUrl", R"({"protocol":"rtmp","url":"rtm\u00e9://h","ssl":true})",
                  "{\"protocol\":\"rtmp\",\"url\":\"rtm\xc3\xa9://h\",\"ssl\":true,\"name\":\"f1\"}"},
        EntryCase{"RtmpSslFalse", R"({"protocol":"rtmp","url":"rtmp://h","ssl":false})",
                  R"({"protocol":"rtmp","url":"rtmp://h","ssl":false,"name":"f1"})"},
        EntryCase{"RtmpSslText", R"({"protocol":"rtmp","url":"rtmp://h","ssl":"true"})",
                  R"({"protocol":"rtmp","url":"rtmp://h","ssl":"true","name":"f1"})"},
        EntryCase{"ProtocolSrtIsNoProtocol", "{" HEAD R"("protocol":"srt","host":"h","port":1})",
                  R"({"name":"f1","port":1,"protocol":"srt","host":"h"})"},
        EntryCase{"ProtocolNumber", "{" HEAD R"("protocol":5,"host":"h"})", R"({"name":"f1","host":"h","protocol":5})"},
        EntryCase{"NullDocument", "null", R"({"name":"f1"})"},
        EntryCase{"ExistingNameReplaced", R"({"name":"old","protocol":"hls"})", R"({"name":"f1","protocol":"hls"})"}));

// Hand-edited files the conversion cannot read: refused whole, never half converted.
INSTANTIATE_TEST_SUITE_P(
    Refused, RsForwardEntry,
    ::testing::Values(EntryCase{"Array", "[1,2]", nullptr}, EntryCase{"Text", R"("udp")", nullptr},
                      EntryCase{"UdpHostNumber", "{" HEAD R"("protocol":"UDP","host":1,"port":5000})", nullptr},
                      EntryCase{"UdpPortText", "{" HEAD R"("protocol":"UDP","host":"h","port":"5000"})", nullptr},
                      EntryCase{"UdpPortNegative", "{" HEAD R"("protocol":"UDP","host":"h","port":-1})", nullptr},
                      EntryCase{"SrtNoHost", "{" HEAD R"("protocol":"SRTLISTENER","port":9000})", nullptr},
                      EntryCase{"UdpLocalBindText",
                                R"({"protocol":"UDP","host":"h","port":1,"bind_local_ip":"1.1.1.1","local_bind":"x"})",
                                nullptr},
                      EntryCase{"RtmpSslUrlNumber", R"({"protocol":"RTMP","url":5,"ssl":true})", nullptr},
                      EntryCase{"RtmpSslNoUrl", R"({"protocol":"RTMP","ssl":true})", nullptr}));

// ---- a fetched list ------------------------------------------------------------------------

TEST(RsForwardList, EveryElementNamedAfterItsForwardName) {
    value list = parse("[{" HEAD R"("protocol":"RTMP","url":"rtmp://a","forward_name":"a"},)"
                       "{" HEAD R"("protocol":"UDP","host":"h","port":1,"send_buf_size":5,"bind_local_ip":"1.1.1.1","forward_name":"b"}])");
    ASSERT_TRUE(fwd::adapter_forward_list_to_engine(list));
    EXPECT_EQ(compact(list),
              R"([{"name":"a","forward_name":"a","protocol":"RTMP","url":"rtmp://a"},)"
              R"({"name":"b","forward_name":"b","protocol":"UDP","url":"udp://h:1","local_bind":{"host":"1.1.1.1","port":0},"send_buf_size":5}])");
}

TEST(RsForwardList, UnconvertibleElementsAreLeftOut) {
    value list = parse(R"([{"protocol":"UDP","host":"h","port":1},"x",{"forward_name":"bad","protocol":"UDP","host":2,"port":1},)"
                       R"({"forward_name":7},{"forward_name":"ok","protocol":"hls"}])");
    ASSERT_TRUE(fwd::adapter_forward_list_to_engine(list));
    EXPECT_EQ(compact(list), R"([{"forward_name":"ok","protocol":"hls","name":"ok"}])");
}

TEST(RsForwardList, EmptyStaysEmptyAndOnlyArraysConvert) {
    value empty = boost::json::array{};
    EXPECT_TRUE(fwd::adapter_forward_list_to_engine(empty));
    EXPECT_EQ(compact(empty), "[]");
    for (const char* text : {"null", R"({"list":[]})", "3"}) {
        value v = parse(text);
        EXPECT_FALSE(fwd::adapter_forward_list_to_engine(v)) << text;
        EXPECT_EQ(compact(v), compact(parse(text))) << text;
    }
}

// ---- the group -----------------------------------------------------------------------------

TEST(RsForwardGroup, ConnectionCopiedWhateverItsTypeElseNull) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {R"({"name":"live","forward":{"connection":{"timeout":3}}})", R"({"connection":{"timeout":3},"list":[{"name":"a"}]})"},
        {R"({"name":"live","forward":{"connection":"x"}})", R"({"connection":"x","list":[{"name":"a"}]})"},
        {R"({"name":"live","forward":{}})", R"({"connection":null,"list":[{"name":"a"}]})"},
        {R"({"name":"live","forward":5})", R"({"connection":null,"list":[{"name":"a"}]})"},
        {R"({"name":"live"})", R"({"connection":null,"list":[{"name":"a"}]})"},
    };
    for (const auto& [app, group] : cases) {
        std::vector<value> entries{parse(R"({"name":"a"})")};
        EXPECT_EQ(compact(fwd::forward_group(parse(app).as_object(), std::move(entries))), group) << app;
    }
}

// One table names the protocols for both the request bodies and the engine entries.
TEST(RsForwardProtocol, WordsAsToUpperHasThem) {
    using K = fwd::Kind;
    const std::pair<const char*, std::optional<K>> cases[] = {
        {"UDP", K::Udp},
        {"udp", K::Udp},
        {"Rtmp", K::Rtmp},
        {"srtCaller", K::SrtCaller},
        {"SRTLISTENER", K::SrtListener},
        {"\xc5\xbfrtcaller", K::SrtCaller},  // "ſ" upper-cases to "S"
        {"SRT", std::nullopt},
        {" UDP", std::nullopt},
        {"UDP ", std::nullopt},
        {"", std::nullopt},
        {"hls", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& [word, kind] : cases) {
        const auto* p = fwd::protocol_of(word);
        ASSERT_EQ(p != nullptr, kind.has_value()) << word;
        if (p) {
            EXPECT_EQ(p->kind, *kind) << word;
        }
    }
    // SRT options go into the URL in the order the request documents keep them
    const auto* srt = fwd::protocol_of("SRTCALLER");
    ASSERT_NE(srt, nullptr);
    std::vector<std::string_view> keys;
    for (const auto& p : srt->optional) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"latency", "sndbuf", "fc"}));
}

TEST(RsForwardUpper, FullUnicodeMapping) {
    EXPECT_EQ(zeri::util::to_upper("srtCaller"), "SRTCALLER");
    EXPECT_EQ(zeri::util::to_upper("stra\xc3\x9f" "e"), "STRASSE");  // ß becomes SS
    EXPECT_EQ(zeri::util::to_upper("\xff"), "\xff");                 // not UTF-8: as it was
}

// ---- forward document from a request body --------------------------------------------------

struct BodyCase {
    const char* name;
    const char* body;
    const char* result;  // compact document, or the 400 text
    const char* path_name = nullptr;  // edit: the path's forward name
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class RsForwardBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RsForwardBody, BuildsTheDocumentOrNamesTheFault) {
    const auto& c = GetParam();
    auto path = c.path_name ? std::optional<std::string_view>(c.path_name) : std::nullopt;
    auto doc = fwd::forward_document(c.body, path);
    EXPECT_EQ(doc ? compact(*doc) : std::string(doc.error()), c.result);
}

#define ADD R"("forward_name":"f1","stream_name":"s1",)"

INSTANTIATE_TEST_SUITE_P(
    Documents, RsForwardBody,
    ::testing::Values(
        BodyCase{"UdpTableOrder", "{" ADD R"("bind_local_ip":"b","send_buf_size":9,"port":5000,"host":"h","protocol":"udp","url":"x","ssl":true})",
                 R"({"forward_name":"f1","stream_name":"s1","protocol":"udp","host":"h","port":5000,"send_buf_size":9,"bind_local_ip":"b"})"},
        BodyCase{"RtmpDropsHostAndPort", "{" ADD R"("protocol":"Rtmp","url":"","host":"h","port":1,"ssl":false,"bind_local_ip":"b"})",
                 R"({"forward_name":"f1","stream_name":"s1","protocol":"Rtmp","url":"","ssl":false,"bind_local_ip":"b"})"},
        BodyCase{"RtmpSslTextDropped", "{" ADD R"("protocol":"RTMP","url":"rtmp://h","ssl":"true"})",
                 R"({"forward_name":"f1","stream_name":"s1","protocol":"RTMP","url":"rtmp://h"})"},
        BodyCase{"SrtOptionsTyped", "{" ADD R"("protocol":"SRTLISTENER","host":"","port":0,"fc":1,"latency":-1,"sndbuf":2.0})",
                 R"({"forward_name":"f1","stream_name":"s1","protocol":"SRTLISTENER","host":"","port":0,"fc":1})"},
        BodyCase{"SrtCallerBigOption", "{" ADD R"("protocol":"srtcaller","host":"h","port":65535,"latency":18446744073709551615})",
                 R"({"forward_name":"f1","stream_name":"s1","protocol":"srtcaller","host":"h","port":65535,"latency":18446744073709551615})"},
        BodyCase{"EditTakesThePathName", R"({"forward_name":"other","stream_name":"s1","protocol":"RTMP","url":"u"})",
                 R"({"forward_name":"p1","stream_name":"s1","protocol":"RTMP","url":"u"})", "p1"},
        BodyCase{"EditNeedsNoBodyName", R"({"stream_name":"s1","protocol":"RTMP","url":"u"})",
                 R"({"forward_name":"p1","stream_name":"s1","protocol":"RTMP","url":"u"})", "p1"}));

INSTANTIATE_TEST_SUITE_P(
    Faults, RsForwardBody,
    ::testing::Values(
        BodyCase{"Empty", "", "the request body is invalid!"},
        BodyCase{"NotJson", "{stream_name:1}", "the request body is invalid!"},
        BodyCase{"Array", "[]", "the property stream_name is missing"},
        BodyCase{"FirstTestDecides", R"({"forward_name":"f"})", "the property stream_name is missing"},
        BodyCase{"StreamNumber", R"({"stream_name":1})", "the property stream_name is missing"},
        BodyCase{"StreamEmpty", R"({"stream_name":""})", "the property stream_name is invalid"},
        BodyCase{"StreamSlash", R"({"stream_name":"a/b"})", "the property stream_name is invalid"},
        BodyCase{"StreamDotDot", R"({"stream_name":".."})", "the property stream_name is invalid"},
        BodyCase{"ForwardMissing", R"({"stream_name":"s"})", "the property forward_name is missing"},
        BodyCase{"ForwardEmpty", R"({"stream_name":"s","forward_name":""})", "the property forward_name is invalid"},
        BodyCase{"ForwardSlash", R"({"stream_name":"s","forward_name":"a/b"})", "the property forward_name is invalid"},
        BodyCase{"ProtocolMissing", "{" ADD "\"x\":1}", "the property protocol is missing"},
        BodyCase{"ProtocolEmpty", "{" ADD R"("protocol":""})", "the property protocol is invalid"},
        BodyCase{"ProtocolSrt", "{" ADD R"("protocol":"SRT"})", "the property protocol is invalid"},
        BodyCase{"ProtocolBlank", "{" ADD R"("protocol":" UDP"})", "the property protocol is invalid"},
        BodyCase{"HostMissing", "{" ADD R"("protocol":"UDP","port":1})", "the property host is missing"},
        BodyCase{"PortText", "{" ADD R"("protocol":"UDP","host":"h","port":"1"})", "the property port is missing"},
        BodyCase{"PortNegative", "{" ADD R"("protocol":"SRTCALLER","host":"h","port":-1})", "the property port is missing"},
        BodyCase{"PortFraction", "{" ADD R"("protocol":"UDP","host":"h","port":1.5})", "the property port is missing"},
        BodyCase{"PortExponent", "{" ADD R"("protocol":"UDP","host":"h","port":1e3})", "the property port is missing"},
        BodyCase{"PortAbove16Bits", "{" ADD R"("protocol":"UDP","host":"h","port":65536})", "the property port is invalid"},
        BodyCase{"RtmpWithoutUrl", "{" ADD R"("protocol":"RTMP","host":"h","port":1})", "the property url is missing"},
        BodyCase{"EditStillChecksStream", R"({"forward_name":"f","protocol":"RTMP"})", "the property stream_name is missing", "p"}));

// ---- list filters --------------------------------------------------------------------------

struct ConfiguredCase {
    const char* record;
    const char* protocol;  // upper-cased already, as the route passes it
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
    bool kept;
};

TEST(RsForwardFilters, ConfiguredRecords) {
    const std::vector<ConfiguredCase> cases{
        {R"({"stream_name":"cam","protocol":"RTMP"})", "RTMP", std::nullopt, std::nullopt, true},
        {R"({"stream_name":"cam","protocol":"rtmp"})", "RTMP", std::nullopt, std::nullopt, true},
        {R"({"stream_name":"cam","protocol":"SRTCALLER"})", "SRT", std::nullopt, std::nullopt, true},
        {R"({"stream_name":"cam","protocol":"SRTLISTENER"})", "SRT", std::nullopt, std::nullopt, true},
        {R"({"stream_name":"cam","protocol":"UDP"})", "P", std::nullopt, std::nullopt, true},
        {R"({"stream_name":"cam","protocol":"SRTCALLER"})", "P", std::nullopt, std::nullopt, false},
        {R"({"stream_name":"cam1","protocol":"UDP"})", "UDP", "cam", std::nullopt, true},
        {R"({"stream_name":"mycam","protocol":"UDP"})", "UDP", "cam", std::nullopt, true},
        {R"({"stream_name":"Cam1","protocol":"UDP"})", "UDP", "cam", std::nullopt, false},
        {R"({"stream_name":"Cam1","protocol":"UDP"})", "UDP", "", std::nullopt, true},
        {R"({"protocol":"UDP"})", "UDP", std::nullopt, std::nullopt, false},
        {R"({"stream_name":1,"protocol":"UDP"})", "UDP", std::nullopt, std::nullopt, false},
        {R"({"stream_name":"cam","protocol":["UDP"]})", "UDP", std::nullopt, std::nullopt, false},
        {R"({"stream_name":"c","protocol":"RTMP","url":"rtmp://10.0.0.5/a"})", "RTMP", std::nullopt, "10.0.0.5", true},
        {R"({"stream_name":"c","protocol":"UDP","host":"10.0.0.6"})", "UDP", std::nullopt, "10.0.0.5", false},
        {R"({"stream_name":"c","protocol":"UDP","host":5})", "UDP", std::nullopt, "10.0.0.5", true},
        {R"({"stream_name":"c","protocol":"UDP"})", "UDP", std::nullopt, "10.0.0.5", true},
        {R"({"stream_name":"c","protocol":"UDP","host":"10.0.0.5","url":"udp://x"})", "UDP", std::nullopt, "10.0.0.5", false},
        {R"("x")", "UDP", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fwd::keep_configured(parse(c.record), c.protocol, c.stream_name, c.target_host), c.kept)
            << c.record << " protocol=" << c.protocol;
}

struct InstanceCase {
    const char* instance;
    std::optional<std::string> stream_name;
    std::optional<std::string> target_host;
    const char* listed;  // compact, or nullptr when left out
};

TEST(RsForwardFilters, InstancesRenamedInPlace) {
    const std::vector<InstanceCase> cases{
        {R"({"name":"f","stream":"s","remote_ip":"1.2.3.4","state":1})", std::nullopt, std::nullopt,
         R"({"forward_name":"f","stream_name":"s","remote_ip":"1.2.3.4","state":1})"},
        {R"({"name":"f","forward_name":"old","x":1})", std::nullopt, std::nullopt, R"({"x":1,"forward_name":"f"})"},
        {R"({"name":"f","stream":"cam1"})", "cam", std::nullopt, R"({"forward_name":"f","stream_name":"cam1"})"},
        {R"({"name":"f","stream":"Cam1"})", "cam", std::nullopt, nullptr},
        {R"({"name":"f","stream":7})", "cam", std::nullopt, R"({"forward_name":"f","stream":7})"},
        {R"({"name":"f","remote_ip":"10.0.0.6"})", std::nullopt, "10.0.0.5", nullptr},
        {R"({"name":"f","remote_ip":"10.0.0.5"})", "", "10.0.0", R"({"forward_name":"f","remote_ip":"10.0.0.5"})"},
        {R"({"name":1})", std::nullopt, "10", R"({"name":1})"},
        {"[1]", "cam", "10", "[1]"},
    };
    for (const auto& c : cases) {
        value v = parse(c.instance);
        const bool kept = fwd::keep_instance(v, c.stream_name, c.target_host);
        EXPECT_EQ(kept, c.listed != nullptr) << c.instance;
        if (kept && c.listed) {
            EXPECT_EQ(compact(v), c.listed) << c.instance;
        }
    }
}

}  // namespace rs_forward_common_test
