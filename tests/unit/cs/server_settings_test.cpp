// The row engine behind the server-wide setting saves: what a body row writes where.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.h"
#include "cs/server/settings.h"
#include "gb28181/config/config.h"

namespace {

using zeri::cs::server::apply_rows;
using zeri::cs::server::Kind;
using zeri::cs::server::kNoLimit;
using zeri::cs::server::kPortLimit;
using zeri::cs::server::Row;

// Boost.JSON's parse throws on malformed text, so a typo in a case's JSON ends that test with an
// exception instead of a misleading comparison.
boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

// Each row gives the body path, the kind accepted, the path in the stored document, then
// optionally an upper limit and a secret flag. The password row spells out kNoLimit only to reach
// the flag behind it. Row order matters: it decides the order in which missing objects are
// created, and the expected texts below depend on it.
const Row kRows[] = {
    {{"enable"}, Kind::Bool, {"local", "enable"}},
    {{"sip_debug"}, Kind::Bool, {"local", "is_debug"}},
    {{"password"}, Kind::Text, {"local", "unified_password"}, kNoLimit, true},
    {{"sip_port"}, Kind::Integer, {"local", "sip", "port"}, kPortLimit},
    {{"timeout"}, Kind::Integer, {"local", "media", "stream_timeout"}},
    {{"http", "host"}, Kind::Text, {"servers", "http", "host"}},
    {{"streams"}, Kind::Array, {"streams"}},
};

struct ApplyCase {
    const char* name;
    const char* doc;
    const char* body;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ApplyCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class CsServerApplyRows : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(CsServerApplyRows, WritesTypedValuesByKeyKeepingOrder) {
    const auto& c = GetParam();
    auto doc = parse(c.doc);
    // A null result means no row was blocked. Skipped values also give null, so skipping shows
    // only in the document, which is changed in place.
    EXPECT_EQ(apply_rows(doc, parse(c.body), kRows), nullptr);
    // compared as text: key order is part of the result
    EXPECT_EQ(zeri::json::compact(doc), zeri::json::compact(parse(c.expected)));
}

// The case names become test names through the lambda at the end, so they must be unique and hold
// only letters, digits and underscores. In missing_objects_created_in_table_order the body puts
// http first, yet local comes out ahead of servers because the sip_port and timeout rows precede
// the http one. The last case uses 2^64-1, which a detour through a double or a signed 64-bit
// integer would alter.
INSTANTIATE_TEST_SUITE_P(
    Rows, CsServerApplyRows,
    ::testing::Values(
        ApplyCase{"body_keys_map_to_file_keys", R"({"local":{"enable":false,"is_debug":false}})",
                  R"({"sip_debug":true,"is_debug":false,"enable":true})",
                  R"({"local":{"enable":true,"is_debug":true}})"},
        ApplyCase{"missing_objects_created_in_table_order", R"({"other":1})",
                  R"({"http":{"host":"h"},"sip_port":5060,"timeout":0})",
                  R"({"other":1,"local":{"sip":{"port":5060},"media":{"stream_timeout":0}},"servers":{"http":{"host":"h"}}})"},
        ApplyCase{"existing_keys_keep_their_place", R"({"local":{"sip":{"port":1,"host":"a"},"enable":true}})",
                  R"({"sip_port":2})", R"({"local":{"sip":{"port":2,"host":"a"},"enable":true}})"},
        ApplyCase{"wrong_kinds_are_skipped", R"({"local":{"enable":false}})",
                  R"({"enable":"true","sip_port":"5060","timeout":1.5,"password":7,"streams":{},"http":"h"})",
                  R"({"local":{"enable":false}})"},
        ApplyCase{"negative_unbounded_integer_is_skipped", R"({})", R"({"timeout":-1})", R"({})"},
        ApplyCase{"null_on_the_way_becomes_an_object_in_place", R"({"local":null,"x":1})", R"({"enable":true})",
                  R"({"local":{"enable":true},"x":1})"},
        ApplyCase{"null_root_becomes_an_object", "null", R"({"enable":true})", R"({"local":{"enable":true}})"},
        ApplyCase{"null_value_in_body_is_skipped", R"({})", R"({"enable":null})", R"({})"},
        ApplyCase{"masked_secret_keeps_the_stored_one", R"({"local":{"unified_password":"s3cret"}})",
                  R"({"password":"******"})", R"({"local":{"unified_password":"s3cret"}})"},
        ApplyCase{"empty_secret_is_written", R"({"local":{"unified_password":"s3cret"}})", R"({"password":""})",
                  R"({"local":{"unified_password":""}})"},
        ApplyCase{"array_copied_whole", R"({"streams":[1]})", R"({"streams":[{"a":1},null]})",
                  R"({"streams":[{"a":1},null]})"},
        ApplyCase{"huge_unbounded_integer_written_exactly", R"({})", R"({"timeout":18446744073709551615})",
                  R"({"local":{"media":{"stream_timeout":18446744073709551615}}})"}),
    [](const auto& p) { return std::string(p.param.name); });

// The sip_port row must pass through local.sip to reach port, but an array sits there. Unlike a
// null, it is not replaced by an object; the row is handed back, and its name is the body key, not
// the stored path.
TEST(CsServerApplyRowsBlocked, NonObjectOnTheWayNamesTheRow) {
    auto doc = parse(R"({"local":{"sip":[1]}})");
    const Row* blocked = apply_rows(doc, parse(R"({"enable":true,"sip_port":1})"), kRows);
    ASSERT_NE(blocked, nullptr);
    EXPECT_EQ(zeri::cs::server::row_name(*blocked), "sip_port");

    auto array_root = parse("[1,2]");
    EXPECT_NE(apply_rows(array_root, parse(R"({"enable":true})"), kRows), nullptr);
    // nothing to apply, nothing blocked
    EXPECT_EQ(apply_rows(array_root, parse(R"({"unknown":true})"), kRows), nullptr);
}

struct RangeCase {
    const char* body;
    const char* refused;  // row name, or "" when accepted
};

// The limit is inclusive: 65535 passes and 65536 is refused. A negative integer is refused only
// where the row has a limit; for timeout it passes here and apply_rows then skips it.
TEST(CsServerOutOfRange, BoundedIntegersOnly) {
    const RangeCase cases[] = {
        {R"({"sip_port":65535})", ""},
        {R"({"sip_port":0})", ""},
        {R"({"sip_port":65536})", "sip_port"},
        {R"({"sip_port":70000})", "sip_port"},
        {R"({"sip_port":-1})", "sip_port"},
        {R"({"sip_port":18446744073709551615})", "sip_port"},
        {R"({"sip_port":"70000"})", ""},     // wrong kind: skipped later, not refused
        {R"({"sip_port":70000.5})", ""},
        {R"({"timeout":18446744073709551615})", ""},
        {R"({"timeout":-5})", ""},
        {R"({"http":{"host":70000}})", ""},
    };
    for (const auto& c : cases) {
        const Row* row = zeri::cs::server::out_of_range_row(parse(c.body), kRows);
        EXPECT_EQ(row ? zeri::cs::server::row_name(*row) : "", c.refused) << c.body;
    }
}

TEST(CsServerRowName, NestedBodyKeysJoinedWithDots) {
    const Row nested{{"media", "port"}, Kind::Integer, {"media", "port"}, kPortLimit};
    EXPECT_EQ(zeri::cs::server::row_name(nested), "media.port");
}

// 65535 and 4294967295 are the largest unsigned 16-bit and 32-bit values. Having no limit for
// stream_timeout matches the timeout row above, which gives none.
TEST(CsServerFieldLimit, FollowsTheGatewayRecords) {
    using namespace zeri::gb28181::config;
    EXPECT_EQ(zeri::cs::server::field_limit(&SipServer::port), 65535u);
    EXPECT_EQ(zeri::cs::server::field_limit(&SipServer::external_port), 65535u);
    EXPECT_EQ(zeri::cs::server::field_limit(&LocalConfig::update_channel_interval), 4294967295u);
    EXPECT_EQ(zeri::cs::server::field_limit(&MediaServer::stream_timeout), kNoLimit);
}

TEST(CsServerMaskSecret, OnlyNonEmptyText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"superior":{"unified_password":"pw"}})", R"({"superior":{"unified_password":"******"}})"},
        {R"({"superior":{"unified_password":""}})", R"({"superior":{"unified_password":""}})"},
        {R"({"superior":{"unified_password":5}})", R"({"superior":{"unified_password":5}})"},
        {R"({"superior":null})", R"({"superior":null})"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        // The mask is the same six asterisks that apply_rows takes as "keep the stored password",
        // so a masked document can be sent back without losing it. Empty text stays visible as
        // empty, and a null on the way is left alone rather than turned into an object.
        zeri::cs::server::mask_secret(v, {"superior", "unified_password"});
        EXPECT_EQ(zeri::json::compact(v), zeri::json::compact(parse(c.out))) << c.in;
    }
}

// A missing key and a root that is not an object both come back as null, so callers need no check
// of their own before asking for a section.
TEST(CsServerSectionOf, StoredValueOrNull) {
    EXPECT_EQ(zeri::cs::server::section_of(parse(R"({"a":{"b":1}})"), "a"), parse(R"({"b":1})"));
    EXPECT_TRUE(zeri::cs::server::section_of(parse(R"({"x":1})"), "a").is_null());
    EXPECT_TRUE(zeri::cs::server::section_of(parse("[1]"), "a").is_null());
}

}  // namespace
