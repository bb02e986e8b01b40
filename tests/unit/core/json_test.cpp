/*
 * Pins down the JSON layer: the exact bytes of both printers, strict and lenient parsing, typed
 * records, in-place edits and atomic file writes. Records are plain structs whose members are
 * listed in a description; most record tests read a text into the struct, print it back compactly
 * and compare that, or the error text, with one string. The quick reader is instead held against
 * the strict reader on the same input. The descriptions specialise a library template and so stand
 * between two anonymous namespaces, after the structs and before the tests that use them. File
 * tests work in a directory that their fixture makes and removes.
 */
#include "core/json.h"
#include "util/names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace {

// One field of type F, to drive the field readers one type at a time.
template <class F>
struct One {
    // The braces give plain numbers and bool a defined zero before a reader fills them.
    F v{};
};

// The element of Rec::items, so that a list of nested records, and a required member missing
// inside one, can be tried.
struct Inner {
    std::string name;
    std::optional<std::uint32_t> n;
};

// The member order matters: it is the order of the written keys and the order in which a missing
// member is looked for. A default here does not make a member optional: `{"d":true,"a":1}` is
// refused for `b`, while `c` may be left out and is written as null.
struct Rec {
    std::uint32_t a = 0;
    std::string b;
    std::optional<std::string> c;
    bool d = false;
    std::vector<Inner> items;
};

struct Pair {
    std::uint32_t a = 0;
    std::string b;
};

// Filled from pairs of strings and not from JSON, so the number and boolean members are parsed out
// of text.
struct Query {
    std::string name;
    std::uint16_t port = 0;
    std::optional<bool> on;
    std::optional<std::int32_t> delta;
};

// The shape of the engine's callback bodies.
struct Hook {
    std::string app;
    std::string stream;
    std::string remote_ip;
    // This member and the next may be left out or null; the three above are required strings.
    std::optional<std::string> type;
    std::optional<boost::json::value> args;
};

// Every other kind of field the quick reader fills itself.
struct Kinds {
    bool on = false;
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    double d = 0;
    std::optional<std::int64_t> maybe = 42;  // absent keeps it, null clears it
    std::optional<bool> flag;
    boost::json::value any;  // required, null included
    std::optional<boost::json::object> obj;
    std::optional<boost::json::array> arr;
};

}  // namespace

// One description serves One<F> for whatever F. It has to be seen before the first use of One<F>
// in a reader or writer, or the general template would be taken for that type.
template <class F>
struct zeri::json::Describe<One<F>> {
    static constexpr auto fields = std::make_tuple(zeri::json::field("v", &One<F>::v));
};
ZERI_JSON_DESCRIBE(Inner, name, n);
ZERI_JSON_DESCRIBE(Rec, a, b, c, d, items);
// This form also lets an array stand for the object, `[1,"x"]` for `{"a":1,"b":"x"}`. Rec and
// Inner are described without it and refuse an array.
ZERI_JSON_DESCRIBE_POSITIONAL(Pair, a, b);
ZERI_JSON_DESCRIBE(Query, name, port, on, delta);
ZERI_JSON_DESCRIBE(Hook, app, stream, remote_ip, type, args);
ZERI_JSON_DESCRIBE(Kinds, on, u8, i32, u64, d, maybe, flag, any, obj, arr);

namespace {

using zeri::json::compact;
using zeri::json::pretty;

boost::json::value must_parse(std::string_view text) {
    auto v = zeri::json::parse_strict(text);
    // gtest builds the message just when the check fails, so error() is not called on a parse that
    // succeeded.
    EXPECT_TRUE(v.has_value()) << text << ": " << v.error();
    // A failed parse gives null, so the caller's own checks still run; the failure is already
    // recorded above.
    return v ? *v : boost::json::value();
}

// The record read from text, written back compactly, or "error: ..." when refused.
template <class T>
std::string read_back(std::string_view text) {
    // One string for both outcomes lets a table hold successes and refusals in the same column.
    // They can not be confused, since a written record starts with a brace.
    auto r = zeri::json::read_record<T>(text);
    return r ? compact(zeri::json::write_record(*r)) : "error: " + r.error();
}

// ---- printers ------------------------------------------------------------------------------

TEST(JsonPretty, NestedContainersAndEmptyOnes) {
    // Empty containers stay on one line at whatever depth, while one with members gives each its
    // own line, two blanks deeper. The 1 inside `c` and `d` sits in four containers, hence its
    // eight blanks.
    const auto v = must_parse(R"({"a":1,"b":[true,null,{},[]],"c":{"d":[[1],[]],"e":"x"},"f":{}})");
    EXPECT_EQ(pretty(v),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    null,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"c\": {\n"
              "    \"d\": [\n"
              "      [\n"
              "        1\n"
              "      ],\n"
              "      []\n"
              "    ],\n"
              "    \"e\": \"x\"\n"
              "  },\n"
              "  \"f\": {}\n"
              "}");
}

TEST(JsonPretty, TopLevelScalarsAndEmptyContainers) {
    EXPECT_EQ(pretty(must_parse("{}")), "{}");
    EXPECT_EQ(pretty(must_parse("[]")), "[]");
    EXPECT_EQ(pretty(must_parse("\"x\"")), "\"x\"");
    // The text ends with the closing bracket and no line break.
    EXPECT_EQ(pretty(must_parse("[1]")), "[\n  1\n]");
}

TEST(JsonPretty, EscapesOnlyWhatJsonRequires) {
    boost::json::object o;
    // Built by hand so that raw control bytes reach the printer. In C++ a hex escape swallows all
    // hex digits after it, so the blanks that follow \x7f and the like are needed: `\x7fe` would
    // be read as one number.
    o["k\"\n"] = "q\" bs\\ nl\n tab\t cr\r bs\b ff\f c1\x01 c1f\x1f del\x7f e\xc3\xa9 slash/ cjk\xe4\xb8\xad";
    EXPECT_EQ(pretty(o),
              "{\n  \"k\\\"\\n\": \"q\\\" bs\\\\ nl\\n tab\\t cr\\r bs\\b ff\\f c1\\u0001 c1f\\u001f del\x7f "
              "e\xc3\xa9 slash/ cjk\xe4\xb8\xad\"\n}");
    EXPECT_EQ(compact(o), "{\"k\\\"\\n\":\"q\\\" bs\\\\ nl\\n tab\\t cr\\r bs\\b ff\\f c1\\u0001 c1f\\u001f "
                          "del\x7f e\xc3\xa9 slash/ cjk\xe4\xb8\xad\"}");
}

TEST(JsonPretty, IntegersExactAtTheLimits) {
    // Both ends need their own integer kinds: passed through a double, 18446744073709551615 would
    // come out as 18446744073709551616.
    boost::json::array a{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0,
                         -1};
    EXPECT_EQ(pretty(a), "[\n  18446744073709551615,\n  -9223372036854775808,\n  0,\n  -1\n]");
}

TEST(JsonCompact, NoBlanksAnywhere) {
    const auto v = must_parse(" { \"a\" : [ 1 , { \"b\" : null } , [ ] ] , \"c\" : { } } ");
    EXPECT_EQ(compact(v), R"({"a":[1,{"b":null},[]],"c":{}})");
}

// The fewest digits that read back as the same double are printed, and a whole number keeps `.0`
// so that it is read back as a double and not as an integer. Plain notation holds up to 1e15 and
// down to 0.00001; 1e16 and 1e-6 already get an exponent. NaN and infinity have no JSON form and
// become null.
TEST(JsonNumbers, DoublesShortestRoundTripForm) {
    const struct {
        double d;
        const char* text;
    } cases[] = {
        {10.0, "10.0"},
        {-3.0, "-3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.5e17, "1.5e17"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-2.5e300, "-2.5e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(boost::json::value(c.d)), c.text);
        EXPECT_EQ(pretty(boost::json::value(c.d)), c.text);
    }
}

// ---- parsing -------------------------------------------------------------------------------

TEST(JsonParse, NumbersKeepTheirKindAndDoublesRoundTrip) {
    // The size of an integer picks its kind: up to 9223372036854775807 it is signed, from there to
    // 18446744073709551615 unsigned, and one more turns it into a double, which may lose digits.
    EXPECT_TRUE(must_parse("18446744073709551615").is_uint64());
    EXPECT_TRUE(must_parse("9223372036854775808").is_uint64());
    EXPECT_TRUE(must_parse("9223372036854775807").is_int64());
    EXPECT_TRUE(must_parse("-9223372036854775808").is_int64());
    EXPECT_TRUE(must_parse("18446744073709551616").is_double());
    EXPECT_TRUE(must_parse("10.0").is_double());
    for (const char* text : {"0.1", "1.7976931348623157e308", "2.2250738585072014e-308", "4.9406564584124654e-324",
                             "0.30000000000000004", "123456.789", "1e23", "8.41e21", "5.0e-324", "9007199254740993.0"}) {
        const auto v = must_parse(text);
        ASSERT_TRUE(v.is_double()) << text;
        // Exact equality is meant, with no tolerance. The list holds the largest double, the
        // smallest normal and the smallest denormal one, and 9007199254740993.0, which is 2^53 + 1
        // and lies halfway between two doubles, so a parser that rounds carelessly differs from
        // strtod in the last bit.
        EXPECT_EQ(v.get_double(), std::strtod(text, nullptr)) << text;
    }
}

TEST(JsonParse, StrictRefusals) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"x":{"k":[],"k":[]}})", "duplicate field `k`"},
        {R"([{"a\u0062":1,"ab":2}])", "duplicate field `ab`"},
        // a repeated key whose first value is an object that the DOM then drops
        {R"({"o":{"p":{"q":1}},"o":{"r":2},"s":{}})", "duplicate field `o`"},
        {R"([{"a":1},{"b":{},"c":[{"d":1,"d":2}]}])", "duplicate field `d`"},
        {R"({"a":{},"b":{"x":1},"b":{"x":1}})", "duplicate field `b`"},
        // the first fault met wins, whichever kind it is
        {R"({"a":1,"a":2,"b":})", "duplicate field `a`"},
        {R"({"a":1} x)", "trailing characters"},
        {R"({"a":1}{})", "trailing characters"},
        {R"(1 2)", "trailing characters"},
        {R"({"a":)", "EOF while parsing a value"},
        {"", "EOF while parsing a value"},
        // beyond the double range: no text can hold the infinity it would become (it was written
        // back as null)
        {"[1,-1e400]", "number out of range at line 1 column 10"},
        {"{\"a\":\n 1e99999999999999}", "number out of range at line 2 column 13"},
        {"123456789012345678901234567890e300", "number out of range at line 1 column 35"},
    };
    for (const auto& c : cases) {
        auto v = zeri::json::parse_strict(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
    EXPECT_FALSE(zeri::json::parse_strict("{a:1}").has_value());
    EXPECT_FALSE(zeri::json::parse_strict("[1,]").has_value());
    // The same key in different objects is no repeat, whether one object holds the other or both
    // stand in one list.
    EXPECT_TRUE(zeri::json::parse_strict(" \n\t{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}\r\n ").has_value());
    // The missing value after `b` comes first, so the repeated key later in the text must not be
    // what is reported.
    EXPECT_EQ(zeri::json::parse_strict(R"({"a":1,"b":} {"a":1,"a":1})").error().find("duplicate"), std::string::npos);

    // Made in a caller's memory: the same value, the same refusals.
    unsigned char scratch[512];
    // Takes memory from `scratch` first. Buffer, arena and value are declared in this order
    // because the value points into the arena and must be destroyed before it.
    boost::json::monotonic_resource arena(scratch, sizeof scratch);
    auto in_arena = zeri::json::parse_strict(R"({"x":[{"y":"a longer text than fits inline"}],"z":{}})", &arena);
    ASSERT_TRUE(in_arena.has_value());
    // The text and the compact form would look the same from the heap, so the storage pointer is
    // what proves that the caller's memory was used.
    EXPECT_EQ(in_arena->storage().get(), &arena);
    EXPECT_EQ(zeri::json::compact(*in_arena), R"({"x":[{"y":"a longer text than fits inline"}],"z":{}})");
    EXPECT_EQ(zeri::json::parse_strict(R"({"k":{"k":1,"k":2}})", &arena).error(), "duplicate field `k`");
}

TEST(JsonParse, LenientParseLetsTheLastDuplicateWin) {
    auto v = zeri::json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v.has_value());
    // The later value takes the place of the first one: `a` stays in front of `b`.
    EXPECT_EQ(compact(*v), R"({"a":3,"b":2})");
    // Lenient about repeated keys, not about text after the value.
    EXPECT_EQ(zeri::json::parse("[] x").error(), "trailing characters");
}

// ---- typed records -------------------------------------------------------------------------

using FieldReader = std::string (*)(std::string_view);

// Each instantiation has the same signature, so a table can carry one reader per type. The value
// goes into the object as JSON source, which is why string cases bring their own quotes.
template <class F>
std::string read_field(std::string_view value_text) {
    return read_back<One<F>>(fmt::format(R"({{"v":{}}})", value_text));
}

// Two refusals are told apart: "invalid type" for the wrong kind of JSON value, "invalid value"
// for an integer outside the field's range. A number with a point or an exponent is no integer
// even when whole, as `10.0` and `1e3` show. 18446744073709551616 is already a double after
// parsing, so u64 reports a floating point and not a range. The other way round is allowed: a
// double field takes the integer 5 and writes 5.0.
TEST(JsonRecord, FieldTypesAndWidths) {
    const struct {
        FieldReader read;
        const char* value;
        const char* result;
    } cases[] = {
        {read_field<std::uint32_t>, "5", R"({"v":5})"},
        {read_field<std::uint32_t>, "4294967295", R"({"v":4294967295})"},
        {read_field<std::uint32_t>, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
        {read_field<std::uint32_t>, "10.0", "error: invalid type: floating point `10.0`, expected u32"},
        {read_field<std::uint32_t>, "1e3", "error: invalid type: floating point `1000.0`, expected u32"},
        {read_field<std::uint32_t>, "-1", "error: invalid value: integer `-1`, expected u32"},
        {read_field<std::uint32_t>, R"("5")", "error: invalid type: string \"5\", expected u32"},
        {read_field<std::uint32_t>, "null", "error: invalid type: null, expected u32"},
        {read_field<std::uint32_t>, "true", "error: invalid type: boolean `true`, expected u32"},
        {read_field<std::uint8_t>, "255", R"({"v":255})"},
        {read_field<std::uint8_t>, "256", "error: invalid value: integer `256`, expected u8"},
        {read_field<std::uint16_t>, "65535", R"({"v":65535})"},
        {read_field<std::uint16_t>, "65536", "error: invalid value: integer `65536`, expected u16"},
        {read_field<std::uint64_t>, "18446744073709551615", R"({"v":18446744073709551615})"},
        {read_field<std::uint64_t>, "18446744073709551616",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {read_field<std::int32_t>, "-2147483648", R"({"v":-2147483648})"},
        {read_field<std::int32_t>, "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
        {read_field<std::int64_t>, "-9223372036854775808", R"({"v":-9223372036854775808})"},
        {read_field<std::int64_t>, "9223372036854775808",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {read_field<bool>, "false", R"({"v":false})"},
        {read_field<bool>, "1", "error: invalid type: integer `1`, expected a boolean"},
        {read_field<bool>, R"("true")", "error: invalid type: string \"true\", expected a boolean"},
        {read_field<std::string>, R"("")", R"({"v":""})"},
        {read_field<std::string>, R"("a\u00e9\n")", "{\"v\":\"a\xc3\xa9\\n\"}"},
        {read_field<std::string>, "5", "error: invalid type: integer `5`, expected a string"},
        {read_field<std::string>, "null", "error: invalid type: null, expected a string"},
        {read_field<double>, "5", R"({"v":5.0})"},
        {read_field<double>, "18446744073709551615", R"({"v":1.8446744073709552e19})"},
        {read_field<double>, R"("5")", "error: invalid type: string \"5\", expected f64"},
        {read_field<std::optional<std::uint32_t>>, "null", R"({"v":null})"},
        {read_field<std::optional<std::uint32_t>>, "7", R"({"v":7})"},
        {read_field<std::optional<std::uint32_t>>, "-7", "error: invalid value: integer `-7`, expected u32"},
        {read_field<boost::json::value>, R"([1,{"a":null}])", R"({"v":[1,{"a":null}]})"},
        {read_field<boost::json::object>, R"({"a":[]})", R"({"v":{"a":[]}})"},
        {read_field<boost::json::object>, "[]", "error: invalid type: sequence, expected an object"},
        {read_field<boost::json::array>, "[1]", R"({"v":[1]})"},
        {read_field<boost::json::array>, "{}", "error: invalid type: map, expected an array"},
        {read_field<std::vector<std::uint16_t>>, "[1,2]", R"({"v":[1,2]})"},
        {read_field<std::vector<std::uint16_t>>, "[1,70000]", "error: invalid value: integer `70000`, expected u16"},
        {read_field<std::vector<std::uint16_t>>, "{}", "error: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.result) << c.value;
}

// A repeated key is refused even when the record does not know it, as with `zz`, although what a
// single unknown key holds is of no interest. An error inside `items` names just the inner field,
// without the path to it.
TEST(JsonRecord, ObjectsMissingFieldsAndUnknownKeys) {
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {R"({"a":1,"b":"x","d":true,"items":[]})", R"({"a":1,"b":"x","c":null,"d":true,"items":[]})"},
        // key order in the text does not matter; unknown keys are skipped whatever they hold
        {R"({"zz":{"deep":[1,{"q":null}]},"items":[{"name":"n","n":2},{"name":"m","n":null}],"d":false,"c":"y",)"
         R"("b":"","a":0,"yy":null})",
         R"({"a":0,"b":"","c":"y","d":false,"items":[{"name":"n","n":2},{"name":"m","n":null}]})"},
        // the first missing field in declaration order is named, whatever the text's order
        {R"({"items":[],"d":true})", "error: missing field `a`"},
        {R"({"d":true,"a":1})", "error: missing field `b`"},
        {R"({"a":1,"b":"x","items":[]})", "error: missing field `d`"},
        {R"({"a":1,"b":"x","d":true,"items":[{"n":1}]})", "error: missing field `name`"},
        // null leaves an optional field empty but is a wrong type for a required one
        {R"({"a":1,"b":null,"c":null,"d":true,"items":[]})", "error: invalid type: null, expected a string"},
        {R"({"a":1,"b":"x","c":null,"d":null,"items":[]})", "error: invalid type: null, expected a boolean"},
        {R"({"a":1,"b":"x","d":true,"items":[],"a":1})", "error: duplicate field `a`"},
        {R"({"a":1,"b":"x","d":true,"items":[],"zz":1,"zz":1})", "error: duplicate field `zz`"},
        {R"({"a":1,"b":"x","d":true,"items":[]} x)", "error: trailing characters"},
        {R"( {"a":1,"b":"x","d":true,"items":[]} )", R"({"a":1,"b":"x","c":null,"d":true,"items":[]})"},
        {R"([1,"x",null,true,[]])", "error: invalid type: sequence, expected an object"},
        {R"("x")", "error: invalid type: string \"x\", expected an object"},
        {R"({"a":1,"b":"x","d":true,"items":[5]})", "error: invalid type: integer `5`, expected an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<Rec>(c.text), c.result) << c.text;
}

// The array must have exactly as many elements as the record has fields, and its elements are
// matched by place: `["x",1]` is refused because "x" lands on the number `a`.
TEST(JsonRecord, PositionalFormOnlyWhenAllowedAndComplete) {
    const struct {
        const char* text;
        const char* result;
    } cases[] = {
        {R"([1,"x"])", R"({"a":1,"b":"x"})"},
        {R"({"b":"x","a":1})", R"({"a":1,"b":"x"})"},
        {R"([1])", "error: invalid length 1, expected 2 elements"},
        {R"([1,"x",3])", "error: invalid length 3, expected 2 elements"},
        {R"([])", "error: invalid length 0, expected 2 elements"},
        {R"(["x",1])", "error: invalid type: string \"x\", expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<Pair>(c.text), c.result) << c.text;
    EXPECT_EQ(read_back<Inner>(R"(["n",1])"), "error: invalid type: sequence, expected an object");
}

TEST(JsonRecord, FromAParsedValue) {
    // Boost.JSON makes an object of a braced list whose elements are all pairs starting with a
    // string, so this is `{"a":3,"b":"y"}`.
    auto r = zeri::json::read_record<Pair>(boost::json::value{{"a", 3}, {"b", "y"}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->a, 3u);
    EXPECT_EQ(r->b, "y");
}

// Records read from a text keep nothing of the parse: JSON fields own their memory.
TEST(JsonRecord, JsonFieldsOutliveTheParse) {
    // Too long to be kept inline, so these strings need allocated memory, which is what could be
    // left behind in the parse.
    const std::string big(300, 'x');
    auto v = zeri::json::read_record<One<boost::json::value>>(fmt::format(R"({{"v":{{"k":["{}"]}}}})", big));
    auto o = zeri::json::read_record<One<boost::json::object>>(fmt::format(R"({{"v":{{"k":"{}"}}}})", big));
    auto a = zeri::json::read_record<One<boost::json::array>>(fmt::format(R"({{"v":["{}"]}})", big));
    ASSERT_TRUE(v && o && a);
    // A default storage_ptr stands for the default memory resource. A field still tied to memory
    // of the parse would give another address here, even if its bytes happened to be intact.
    const auto* heap = boost::json::storage_ptr().get();
    EXPECT_EQ(v->v.storage().get(), heap);
    EXPECT_EQ(o->v.storage().get(), heap);
    EXPECT_EQ(a->v.storage().get(), heap);
    // overwrite the stack the parse used, then read the values
    [] { volatile char noise[8192]; for (auto& c : noise) c = 'z'; }();
    EXPECT_EQ(compact(v->v), fmt::format(R"({{"k":["{}"]}})", big));
    EXPECT_EQ(compact(o->v), fmt::format(R"({{"k":"{}"}})", big));
    EXPECT_EQ(compact(a->v), fmt::format(R"(["{}"])", big));
}

TEST(JsonRecord, WriteKeepsDeclarationOrderAndNullsEmptyOptionals) {
    Rec rec{.a = 7, .b = "b", .c = std::nullopt, .d = true, .items = {{"x", 1}, {"y", std::nullopt}}};
    EXPECT_EQ(compact(zeri::json::write_record(rec)),
              R"({"a":7,"b":"b","c":null,"d":true,"items":[{"name":"x","n":1},{"name":"y","n":null}]})");
}

// Printed straight, a record is the compact form of its value, whatever its fields hold.
TEST(JsonRecord, WrittenStraightAsThroughItsValue) {
    for (const char* text : {
             R"({"a":7,"b":"b","c":null,"d":true,"items":[{"name":"x","n":1},{"name":"y","n":null}]})",
             R"({"a":4294967295,"b":"\"quoted\"\n\u0001 caf\u00e9","d":false,"items":[],"c":"x"})",
         }) {
        auto rec = zeri::json::read_record<Rec>(text);
        ASSERT_TRUE(rec) << rec.error();
        // Started with a bracket to show that the writer appends to what is there. That is also
        // why `straight` is cleared further down before it is used again.
        std::string straight = "[";
        zeri::json::write_record_to(straight, *rec);
        EXPECT_EQ(straight, "[" + compact(zeri::json::write_record(*rec)));
    }
    // Values that two printing paths could easily treat differently: a negative zero, a large
    // exponent, an unsigned integer beyond the signed range and a letter outside ASCII.
    One<boost::json::value> v{boost::json::parse(R"({"k":[1.5,-0.0,1e300,null,{"z":"é"}],"u":18446744073709551615})")};
    std::string straight;
    zeri::json::write_record_to(straight, v);
    EXPECT_EQ(straight, compact(zeri::json::write_record(v)));
    One<std::optional<double>> d{0.1};
    straight.clear();
    zeri::json::write_record_to(straight, d);
    EXPECT_EQ(straight, R"({"v":0.1})");
}

TEST(JsonRecord, QueryPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Values must match in full: no sign in front of an unsigned number, no plus sign, no blank,
    // no trailing letter, and a boolean is spelled `true` or `false`. An unknown name may come
    // twice, as `x` does, unlike an unknown key in a JSON text; a known one may not, even with the
    // same value.
    const struct {
        Pairs pairs;
        const char* result;
    } cases[] = {
        {{{"name", "cam"}, {"port", "80"}}, R"({"name":"cam","port":80,"on":null,"delta":null})"},
        {{{"port", "65535"}, {"x", "1"}, {"x", "2"}, {"name", ""}, {"on", "false"}, {"delta", "-5"}},
         R"({"name":"","port":65535,"on":false,"delta":-5})"},
        {{{"name", "a"}, {"port", "65536"}}, "error: invalid value: string \"65536\", expected u16"},
        {{{"name", "a"}, {"port", "+80"}}, "error: invalid value: string \"+80\", expected u16"},
        {{{"name", "a"}, {"port", "-1"}}, "error: invalid value: string \"-1\", expected u16"},
        {{{"name", "a"}, {"port", ""}}, "error: invalid value: string \"\", expected u16"},
        {{{"name", "a"}, {"port", "8a"}}, "error: invalid value: string \"8a\", expected u16"},
        {{{"name", "a"}, {"port", " 8"}}, "error: invalid value: string \" 8\", expected u16"},
        {{{"name", "a"}, {"port", "8"}, {"on", "1"}}, "error: invalid value: string \"1\", expected a boolean"},
        {{{"name", "a"}, {"port", "8"}, {"delta", "+1"}}, "error: invalid value: string \"+1\", expected i32"},
        {{{"name", "a"}, {"name", "a"}, {"port", "8"}}, "error: duplicate field `name`"},
        {{{"port", "8"}}, "error: missing field `name`"},
        {{{"on", "true"}}, "error: missing field `name`"},
        {{{"name", "a"}}, "error: missing field `port`"},
    };
    for (const auto& c : cases) {
        auto r = zeri::json::read_query_record<Query>(c.pairs);
        EXPECT_EQ(r ? compact(zeri::json::write_record(*r)) : "error: " + r.error(), c.result)
            << compact(boost::json::value_from(c.pairs));
    }
}

// ---- the quick reader ----------------------------------------------------------------------
// Plain texts are read without building the document; whatever it gives up on goes through the
// strict parse. Both must give the same record, or the same error text, for every input.

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    return r ? compact(zeri::json::write_record(*r)) : "error: " + r.error();
}

// Checks every way in against the strict reader; returns whether the quick reader took the text.
template <class T>
bool agrees_with_strict(std::string_view original) {
    // A buffer of the exact size, so that a read past the text's end shows under a memory checker.
    const auto buffer = std::make_unique<char[]>(original.size());
    // Just the text's bytes are copied, with no zero after them, so a reader that counts on a
    // terminator runs off the buffer.
    std::copy(original.begin(), original.end(), buffer.get());
    const std::string_view text(buffer.get(), original.size());
    // The strict reader's outcome is the yardstick for the checks that follow, so no case needs an
    // expected record of its own.
    const auto strict = outcome(zeri::json::detail::read_record_parsed<T>(text));
    EXPECT_EQ(outcome(zeri::json::read_record<T>(text)), strict) << text;
    // This way in fills an object of the caller and returns the error, if there is one. When the
    // quick reader gives up halfway and the strict one takes over, anything left over from the
    // first attempt would show as a difference.
    T into{};
    const auto err = zeri::json::read_record_into(text, into);
    EXPECT_EQ(err ? "error: " + *err : compact(zeri::json::write_record(into)), strict) << text;
    T quick{};
    const bool took = zeri::json::detail::quick_record(text, quick);
    // A false here says nothing about the text being good or bad, only that the strict reader has
    // to decide, and `quick` may then be half filled. A text the strict reader refuses must not be
    // taken, since a printed record can not equal its error.
    if (took) {
        EXPECT_EQ(compact(zeri::json::write_record(quick)), strict) << text;
    }
    return took;
}

const std::string kHookBody =
    R"({"app":"push50","stream":"s1","remote_ip":"10.0.0.1","type":"RTMPPUSH","args":{"k":"v"}})";

TEST(JsonQuickReader, HookBodies) {
    // 32 brackets are the deepest nesting taken under `args`. One more around them, 33 in all, is
    // left to the strict reader.
    const std::string nested(32, '['), closed(32, ']');
    // A false in the second column covers two sorts of text: those that are wrong, and good ones
    // the quick reader leaves alone, such as escapes, fractions or 9223372036854775807, while
    // 999999999999999999 is still taken. Up to eight unknown keys are accepted; a ninth makes it
    // give up. Changing one of these limits needs a change here even though the records read stay
    // the same.
    const struct {
        std::string text;
        bool quick;  // whether the quick reader takes it (the result is the strict reader's either way)
    } cases[] = {
        {kHookBody, true},
        {" {\n\t\"app\" : \"a\" ,\r\n \"stream\":\"s\" ,\"remote_ip\" : \"\"\n,\"args\" : { \"k\" : [ 1 , -2 ] } } \n", true},
        {R"({"args":null,"type":null,"remote_ip":"r","stream":"s","app":"a"})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r"})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{}})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[]})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":"text"})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":-12})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":"v","n":[1,-2,{"x":null}],"t":true,"f":false,"e":{},"a":[],"z":0}})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"r":18,"s":19,"t":20}})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[[1,2,3],[4],[],[[5]]]})", true},
        // strings on both sides of the 8-byte steps, some ending the text
        {R"({"app":"1234567","stream":"12345678","remote_ip":"123456789","type":"123456789abcdef0"})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":"1234567890123456789"})", true},
        {"{\"app\":\"del\x7f\",\"stream\":\"~ok/\",\"remote_ip\":\"r\"}", true},
        // unknown keys are checked, not kept
        {R"({"vhost":"v","app":"a","n":7,"stream":"s","t":true,"remote_ip":"r","x":null,"o":{"p":[{"q":1}]},"":[]})", true},
        {R"({"u1":1,"u2":2,"u3":3,"u4":4,"u5":5,"u6":6,"u7":7,"u8":8,"app":"a","stream":"s","remote_ip":"r"})", true},
        {R"({"u1":1,"u2":2,"u3":3,"u4":4,"u5":5,"u6":6,"u7":7,"u8":8,"u9":9,"app":"a","stream":"s","remote_ip":"r"})", false},
        {"{\"app\":\"a\",\"stream\":\"s\",\"remote_ip\":\"r\",\"args\":" + nested + closed + "}", true},
        {"{\"app\":\"a\",\"stream\":\"s\",\"remote_ip\":\"r\",\"args\":[" + nested + closed + "]}", false},
        {"{\"app\":\"a\",\"stream\":\"s\",\"remote_ip\":\"r\",\"args\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
        // well-formed UTF-8 is taken as it is; escapes go the strict way, valid or not
        {"{\"app\":\"caf\xc3\xa9\",\"stream\":\"\xe6\xb5\x81\xe4\xb8\x80\",\"remote_ip\":\"r\",\"args\":{\"\xf0\x9f\x98\x80\":\"\xe2\x82\xac\"}}", true},
        {"{\"\xc3\xa9\":1,\"\xc3\xa9\":2,\"app\":\"a\",\"stream\":\"s\",\"remote_ip\":\"r\"}", false},
        {R"({"app":"a\u0062","stream":"s","remote_ip":"r"})", false},
        {R"({"app":"a","stream":"s\n","remote_ip":"r"})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":"\u0076"}})", false},
        {R"({"ap\u0070":"a","app":"b","stream":"s","remote_ip":"r"})", false},
        {"{\"app\":\"\xff\",\"stream\":\"s\",\"remote_ip\":\"r\"}", false},
        {"{\"app\":\"\xc3\",\"stream\":\"s\",\"remote_ip\":\"r\"}", false},
        {"{\"app\":\"a\x01\",\"stream\":\"s\",\"remote_ip\":\"r\"}", false},
        {"\xef\xbb\xbf{\"app\":\"a\",\"stream\":\"s\",\"remote_ip\":\"r\"}", false},
        // numbers beyond plain integers
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"n":1.5}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"n":1e3}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"n":-0}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"n":01}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[999999999999999999,-999999999999999999]})", true},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[9223372036854775807,-9223372036854775808]})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[18446744073709551616]})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[+1]})", false},
        // repeated keys, wherever they are
        {R"({"app":"a","stream":"s","remote_ip":"r","app":"a"})", false},
        {R"({"x":1,"app":"a","stream":"s","remote_ip":"r","x":1})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":"v","k":"v"}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":1,"k":{}}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","o":[{"q":1,"q":2}]})", false},
        {R"({"app":"a","app":"b","stream":})", false},
        // refusals of the record
        {R"({"stream":"s","remote_ip":"r"})", false},
        {R"({"app":"a","stream":"s"})", false},
        {R"({"app":null,"stream":"s","remote_ip":"r"})", false},
        {R"({"app":5,"stream":"s","remote_ip":"r"})", false},
        {R"({"app":"a","stream":["s"],"remote_ip":"r"})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","type":true})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","type":{}})", false},
        {R"(["a","s","r"])", false},
        {R"("app")", false},
        {"null", false},
        // broken texts
        {"", false},
        {"  ", false},
        {"{", false},
        {"{}", false},
        {R"({"app":"a","stream":"s","remote_ip":"r"} x)", false},
        {R"({"app":"a","stream":"s","remote_ip":"r"}{})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r",})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":1,}})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[1,]})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":[1 2]})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k" 1}})", false},
        {R"({"app" "a","stream":"s","remote_ip":"r"})", false},
        {R"({"app":"a""stream":"s","remote_ip":"r"})", false},
        {R"({app:"a","stream":"s","remote_ip":"r"})", false},
        {R"({'app':'a','stream':'s','remote_ip':'r'})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":tru})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":nul})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":truex})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":-})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":12a})", false},
        {R"({"app":"a","stream":"s","remote_ip":"r","args":{"k":"v"})", false},
        {std::string(R"({"app":"a","stream":"s","remote_ip":"r"})") + '\0', false},
    };
    for (const auto& c : cases) EXPECT_EQ(agrees_with_strict<Hook>(c.text), c.quick) << c.text;
}

TEST(JsonQuickReader, FieldKinds) {
    // The required members a case leaves out are added after its own.
    const auto complete = [](std::string members) {
        for (const char* req : {R"("on":false)", R"("u8":0)", R"("i32":0)", R"("u64":0)", R"("d":0)", R"("any":null)"}) {
            // Cut after the colon, `"on":false` becomes `"on":`. With its quotes and colon the key
            // can not be found inside a longer name.
            const std::string_view key = std::string_view(req).substr(0, std::string_view(req).find(':') + 1);
            // Adding the missing ones with harmless values leaves the case's own member as the
            // single reason for giving up.
            if (members.find(key) == std::string::npos) members += (members.empty() ? "" : ",") + std::string(req);
        }
        return "{" + members + "}";
    };
    const struct {
        std::string members;
        bool quick;
    } cases[] = {
        {R"("on":true,"u8":255,"i32":-2147483648,"u64":999999999999999999,"d":-5,"maybe":null,"flag":false)", true},
        {R"("on":false,"u8":0,"i32":2147483647,"u64":0,"d":0,"maybe":7,"flag":null,"obj":{"a":[]},"arr":[{}])", true},
        {R"("obj":null,"arr":null)", true},
        {R"("maybe":-9)", true},
        {R"("u8":256)", false},
        {R"("u8":-1)", false},
        {R"("i32":2147483648)", false},
        {R"("i32":-2147483649)", false},
        {R"("u64":18446744073709551615)", false},
        {R"("u64":1.0)", false},
        {R"("d":0.5)", false},
        {R"("d":1e2)", false},
        {R"("d":"1")", false},
        {R"("on":1)", false},
        {R"("on":null)", false},
        {R"("flag":"true")", false},
        {R"("maybe":true)", false},
        {R"("obj":[])", false},
        {R"("arr":{})", false},
        {R"("obj":"x")", false},
    };
    // Some false cases are valid records all the same, such as 0.5 for `d` or 18446744073709551615
    // for `u64`; others are refused by both readers. agrees_with_strict holds either way, so only
    // the column tells whether the short way was used.
    for (const auto& c : cases) EXPECT_EQ(agrees_with_strict<Kinds>(complete(c.members)), c.quick) << c.members;
    // `any` takes every kind; a required field left out is the strict reader's to name
    for (const char* any : {"null", "true", "0", "\"s\"", "[]", "{\"k\":[null]}"})
        EXPECT_TRUE(agrees_with_strict<Kinds>(complete(fmt::format(R"("any":{})", any)))) << any;
    // `any` may be null, but it has to be written: leaving it out is a missing field.
    EXPECT_FALSE(agrees_with_strict<Kinds>(R"({"on":true,"u8":0,"i32":0,"u64":0,"d":0})"));
    EXPECT_FALSE(agrees_with_strict<Kinds>(R"({"u8":0,"i32":0,"u64":0,"d":0,"any":1})"));
    // a positional record read from its object form
    EXPECT_TRUE(agrees_with_strict<Pair>(R"({"b":"x","a":1})"));
    // Pair allows the array form, yet the quick reader handles objects only and leaves this one to
    // the strict reader.
    EXPECT_FALSE(agrees_with_strict<Pair>(R"([1,"x"])"));
}

// The quick reader takes a multi-byte sequence exactly when the strict parser does.
TEST(JsonQuickReader, Utf8AsTheStrictParserHasIt) {
    // Chosen at the edges. Continuation bytes run from 0x80 to 0xbf, and after the leads e0, ed,
    // f0 and f4 the second byte is limited further at 0x90 or 0xa0, hence the pairs 8f/90 and
    // 9f/a0. The quote ends the string in the middle of a sequence.
    const unsigned char follow[] = {'y', '"', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    int taken = 0;
    const auto check = [&](std::string seq) {
        // A plain letter stands before the sequence and the closing quote right after it, so a
        // sequence that is cut short runs into the quote.
        const auto text = R"({"app":"x)" + seq + R"(","stream":"s","remote_ip":"r"})";
        const bool strict_ok = zeri::json::detail::read_record_parsed<Hook>(text).has_value();
        const bool quick = agrees_with_strict<Hook>(text);
        EXPECT_EQ(quick, strict_ok) << testing::PrintToString(seq);
        taken += quick;
    };
    for (unsigned lead = 0x80; lead <= 0xff; ++lead) {
        const std::string one(1, static_cast<char>(lead));
        check(one);
        for (unsigned char b1 : follow) {
            check(one + static_cast<char>(b1));
            // A lead below 0xe0 starts at most two bytes, so longer tails would add nothing. The
            // same holds below 0xf0 for the fourth byte.
            if (lead < 0xe0) continue;
            for (unsigned char b2 : follow) {
                check(one + static_cast<char>(b1) + static_cast<char>(b2));
                if (lead < 0xf0) continue;
                for (unsigned char b3 : follow)
                    check(one + static_cast<char>(b1) + static_cast<char>(b2) + static_cast<char>(b3));
            }
        }
    }
    // Two readers that both refused everything would also agree, so a fair number of sequences
    // must have been taken.
    EXPECT_GT(taken, 100);
}

// Every prefix, and every text one byte away from a few plain ones, read the same both ways.
TEST(JsonQuickReader, NearbyTextsAgree) {
    const std::string bases[] = {
        kHookBody,
        R"( {"app" : "a", "x":[1,{"y":null}], "stream":"s","remote_ip":"","type":null,"args":{"k":[true,false,-3]}} )",
        R"({"app":"a-longer-app-name","stream":"s","remote_ip":"2001:db8::1234:5678","type":"x","args":{"token":"0123456789abcdef"}})",
    };
    const std::string kinds = R"({"on":true,"u8":25,"i32":-7,"u64":10,"d":3,"maybe":null,"any":{"a":[1]},"arr":[0]})";
    // The characters that shape a JSON text, the parts of numbers and literals, a control byte,
    // DEL, a lone UTF-8 lead, a byte that UTF-8 does not use, and zero, which must not pass for
    // the end of the text.
    const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', ' ', '\n', 'x', '0', '-', '.', 'e',
                                 'n', 't', '\x01', '\x7f', '\xc3', '\xff', '\0'};
    int quick = 0;
    auto check = [&](const std::string& text, bool hook) {
        quick += hook ? agrees_with_strict<Hook>(text) : agrees_with_strict<Kinds>(text);
    };
    // Four changes at each position: cut there, drop the byte, replace it, insert before it. For
    // `abc` at 1 with `x` these are `a`, `ac`, `axc` and `axbc`. No result is written down for
    // them; the strict reader supplies it.
    auto around = [&](const std::string& base, bool hook) {
        for (std::size_t i = 0; i < base.size(); ++i) {
            check(base.substr(0, i), hook);
            check(base.substr(0, i) + base.substr(i + 1), hook);
            for (char c : replacements) {
                std::string changed = base;
                changed[i] = c;
                check(changed, hook);
                check(base.substr(0, i) + c + base.substr(i), hook);
            }
        }
    };
    for (const auto& base : bases) around(base, true);
    around(kinds, false);
    EXPECT_GT(quick, 100);  // the quick reader took its share of them
}

// ---- editing helpers -----------------------------------------------------------------------

TEST(JsonEdit, RemoveKeyMovesTheLastMemberIntoTheGap) {
    // Order is given up for speed of removal: with `b` gone from a, b, c, d the last member fills
    // the hole and the object reads a, d, c. Code that prints the document afterwards shows this
    // order.
    const struct {
        const char* doc;
        const char* key;
        bool removed;
        const char* after;
    } cases[] = {
        {R"({"a":1,"b":2,"c":3,"d":4})", "b", true, R"({"a":1,"d":4,"c":3})"},
        {R"({"a":1,"b":2,"c":3,"d":4})", "a", true, R"({"d":4,"b":2,"c":3})"},
        {R"({"a":1,"b":2,"c":3,"d":4})", "d", true, R"({"a":1,"b":2,"c":3})"},
        {R"({"a":1})", "a", true, R"({})"},
        {R"({"a":1,"b":2})", "z", false, R"({"a":1,"b":2})"},
    };
    for (const auto& c : cases) {
        // must_parse returns a temporary that is gone at the end of this line, so `doc` has to be
        // an object of its own and not a reference.
        auto doc = must_parse(c.doc).as_object();
        EXPECT_EQ(zeri::json::remove_key(doc, c.key), c.removed) << c.doc << " - " << c.key;
        EXPECT_EQ(compact(doc), c.after) << c.doc << " - " << c.key;
    }
}

// A step that is missing or null becomes an object, and a member that exists keeps its place when
// it is replaced. A step that holds another kind of value, such as 5 or an array, stops the call
// with false, as does an empty path.
TEST(JsonEdit, SetPath) {
    const struct {
        const char* doc;
        std::initializer_list<std::string_view> path;
        bool ok;
        const char* after;
    } cases[] = {
        {R"({})", {"a", "b"}, true, R"({"a":{"b":9}})"},
        {R"({"x":1,"a":null,"z":2})", {"a", "b"}, true, R"({"x":1,"a":{"b":9},"z":2})"},
        {R"({"a":{"b":1,"c":2},"z":0})", {"a", "b"}, true, R"({"a":{"b":9,"c":2},"z":0})"},
        {R"({"a":{"c":2}})", {"a", "b"}, true, R"({"a":{"c":2,"b":9}})"},
        {R"({"k":1,"m":2})", {"k"}, true, R"({"k":9,"m":2})"},
        {R"({"m":2})", {"k"}, true, R"({"m":2,"k":9})"},
        {R"({"a":{"b":null}})", {"a", "b", "c"}, true, R"({"a":{"b":{"c":9}}})"},
        {R"({"a":5})", {"a", "b"}, false, R"({"a":5})"},
        {R"({"a":[]})", {"a", "b"}, false, R"({"a":[]})"},
        {R"({"a":{"b":"s"}})", {"a", "b", "c"}, false, R"({"a":{"b":"s"}})"},
        {R"({"a":1})", {}, false, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        auto doc = must_parse(c.doc).as_object();
        EXPECT_EQ(zeri::json::set_path(doc, c.path, 9), c.ok) << c.doc;
        // Compared after a refusal too, which shows that a failed call leaves the document as it
        // was.
        EXPECT_EQ(compact(doc), c.after) << c.doc;
    }
}

// ---- files ---------------------------------------------------------------------------------

class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs and tests that go on at the same time out
        // of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               fmt::format("zeri_json_{}_{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left this directory behind, and process ids
        // come round again.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string slurp(const std::filesystem::path& p) {
        // Opened as binary so that the bytes come back unchanged. A file that can not be opened
        // gives an empty string, so this alone does not show that a file exists.
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Hidden names are listed as well, so a forgotten temporary, whose name starts with a dot,
        // is noticed. They are sorted because the iterator promises no order.
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path dir_;
};

TEST_F(JsonFileTest, AtomicWriteReplacesContentAndLeavesNoTemporary) {
    const auto target = dir_ / "application.json";
    // The mask belongs to the whole process, so it is set to a known value for one write and then
    // put back. With 022 a file asked for as 0666 gets 0644, which the check below expects; a
    // temporary kept private to its owner would fail it.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(zeri::json::write_file_atomic(target, "first, longer content").has_value());
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(zeri::json::write_file_atomic(target, "two").has_value());
    // Shorter than the first content, so a write over the old bytes without cutting the file would
    // leave a tail.
    EXPECT_EQ(slurp(target), "two");
    ASSERT_TRUE(zeri::json::write_file_atomic(target, "").has_value());
    EXPECT_EQ(slurp(target), "");
    // Also proves that the file exists, which the empty result of slurp() above can not.
    EXPECT_EQ(entries(), std::vector<std::string>{"application.json"});
}

TEST_F(JsonFileTest, AtomicWriteFailureReportsAndCleansUp) {
    // renaming a file over a non-empty directory fails after the temporary was written
    std::filesystem::create_directories(dir_ / "taken" / "inner");
    auto r = zeri::json::write_file_atomic(dir_ / "taken", "x");
    ASSERT_FALSE(r.has_value());
    // The message has to name the target, since that is the path the caller knows.
    EXPECT_NE(r.error().find("taken"), std::string::npos) << r.error();
    // The temporary was already on disk when the rename failed, so an empty place beside `taken`
    // shows that it was removed.
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

    // A missing parent directory is an error; the writer does not create it.
    EXPECT_FALSE(zeri::json::write_file_atomic(dir_ / "missing" / "f.json", "x").has_value());
}

TEST(JsonTempNames, TheOwnerIsReadFromTheNameAlone) {
    using zeri::json::temp_name_owner;
    // A dot, the file's name, `.tmp.`, the process id and a counter. The dot hides the file and
    // keeps a name such as `a.stream` from standing at the front.
    EXPECT_EQ(zeri::json::temp_name("a.stream", 42, 7), ".a.stream.tmp.42.7");
    // The name is taken apart from its end, so in `.a.tmp.b.tmp.7.1` the last `.tmp.` counts and
    // the owner is 7. The owner must be digits alone and above zero, the counter must be there,
    // and an id as long as 12345678901 is refused. The counter may be as large as 64 bits allow.
    const std::pair<std::string, std::optional<long>> cases[] = {
        {".application.json.tmp.1234.5", 1234},
        {".s1.stream.tmp.99.18446744073709551615", 99},
        {".x.tmp.1.2", 1},
        {".a.tmp.b.tmp.7.1", 7},        // the file's own name may hold ".tmp."
        {"..tmp.1.2", std::nullopt},     // no file name
        {".x.tmp.1.", std::nullopt},
        {".x.tmp..2", std::nullopt},
        {".x.tmp.0.2", std::nullopt},
        {".x.tmp.-1.2", std::nullopt},
        {".x.tmp.1x.2", std::nullopt},
        {".x.tmp.12345678901.2", std::nullopt},
        {"x.tmp.1.2", std::nullopt},     // not hidden
        {".x.tmpx.1.2", std::nullopt},
        {".x.stream", std::nullopt},
        {"s3.stream.tmp.1.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, owner] : cases) EXPECT_EQ(temp_name_owner(name), owner) << name;

    const auto fresh = zeri::json::temp_path_beside("conf/app/application.json");
    // The temporary must lie in the target's directory: a rename works only within one file
    // system, and there it swaps the file in one step.
    EXPECT_EQ(fresh.parent_path(), std::filesystem::path("conf/app"));
    EXPECT_EQ(temp_name_owner(fresh.filename().string()), ::getpid());
    // A second call for the same target gives another name, so two writers in one process do not
    // share a temporary.
    EXPECT_NE(zeri::json::temp_path_beside("conf/app/application.json"), fresh);
}

// The longest names the validator lets through still give temporary names within the file
// system's 255 bytes, with the largest process id and counter there can be.
TEST(JsonTempNames, TheLongestFileOfTheLongestNameFits) {
    // What is added to a name is at most 41 bytes: the dot 1, `.stream` 7, `.tmp.` 5, the id
    // 4194304 7, a dot 1 and the counter 20. That leaves 214 of the 255, so the check fails if
    // kMaxNameBytes grows beyond 214.
    const std::string name(zeri::util::kMaxNameBytes, 'n');
    for (const char* ext : {".stream", ".target", ""})
        EXPECT_LE(zeri::json::temp_name(name + ext, 4194304, std::numeric_limits<std::uint64_t>::max()).size(), 255u)
            << ext;
}

TEST_F(JsonFileTest, ReadDocumentSaysWhyNot) {
    using Stage = zeri::json::DocumentError::Stage;
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: nothing at the path
        std::optional<Stage> stage;          // none: read
        std::string text;                    // the value compact, or the error's text
    };
    std::filesystem::create_directories(dir_ / "dir.json");
    // Unreadable covers a file that can not be read and bytes that are no UTF-8; NotJson is for
    // good text that does not parse. The bytes ed a0 80 would encode a surrogate, which UTF-8
    // forbids. A repeated key is no error here, and the last value is kept.
    const Case cases[] = {
        {"plain.json", R"({"a":[1,"\u00e9"]})", std::nullopt, "{\"a\":[1,\"\xc3\xa9\"]}"},
        {"repeated.json", R"({"a":1,"a":2})", std::nullopt, R"({"a":2})"},
        {"missing.json", std::nullopt, Stage::Unreadable, "No such file or directory"},
        {"dir.json", std::nullopt, Stage::Unreadable, "Is a directory"},
        {"latin1.json", "{\"a\":\"caf\xe9\"}", Stage::Unreadable, "stream did not contain valid UTF-8"},
        {"surrogate.json", "{\"a\":\"\xed\xa0\x80\"}", Stage::Unreadable, "stream did not contain valid UTF-8"},
        {"empty.json", "", Stage::NotJson, "EOF while parsing a value"},
        {"trailing.json", "{} x", Stage::NotJson, "trailing characters"},
    };
    for (const auto& c : cases) {
        if (c.content) {
            // The stream is a temporary, closed at the end of this statement, so the content is on
            // disk before it is read.
            std::ofstream(dir_ / c.name, std::ios::binary) << *c.content;
        }
        auto doc = zeri::json::read_document(dir_ / c.name);
        // Stops the test on a mismatch, because the branches below use either the value or the
        // expected stage without asking again.
        ASSERT_EQ(doc.has_value(), !c.stage) << c.name;
        if (doc) {
            EXPECT_EQ(zeri::json::compact(*doc), c.text) << c.name;
        } else {
            EXPECT_EQ(doc.error().stage, *c.stage) << c.name;
            EXPECT_EQ(doc.error().text, c.text) << c.name;
        }
    }
}

TEST_F(JsonFileTest, FileMutexIsOnePerNormalisedPath) {
    // Addresses are compared, since what counts is that both spellings lead to the same mutex
    // object. Neither `f` nor `sub` exists, so a path must get its mutex without the file being
    // there.
    EXPECT_EQ(&zeri::json::file_mutex(dir_ / "f"), &zeri::json::file_mutex(dir_ / "sub" / ".." / "." / "f"));
    // A relative path is tied to the current directory, so it meets the absolute spelling of the
    // same file.
    EXPECT_EQ(&zeri::json::file_mutex("conf/../x.json"),
              &zeri::json::file_mutex(std::filesystem::current_path() / "x.json"));
    EXPECT_NE(&zeri::json::file_mutex(dir_ / "f"), &zeri::json::file_mutex(dir_ / "g"));
}

TEST_F(JsonFileTest, ConcurrentReadModifyWriteLosesNothing) {
    const auto target = dir_ / "counter.json";
    ASSERT_TRUE(zeri::json::write_file_atomic(target, R"({"n":0})").has_value());
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // each thread spells the path differently; the mutex must still be the same one
        const auto path = t % 2 ? target : dir_ / "." / "counter.json";
        threads.emplace_back([path] {
            for (int i = 0; i < kRounds; ++i) {
                // Held from the read to the end of the write. Locking the write alone would let
                // two threads read the same number and store the same sum, losing one step; the
                // atomic write does not prevent that.
                std::lock_guard lock(zeri::json::file_mutex(path));
                auto doc = zeri::json::parse_strict(slurp(path));
                // In a thread this leaves just the lambda, so the other threads go on and the
                // total at the end comes out short.
                ASSERT_TRUE(doc.has_value());
                auto& obj = doc->as_object();
                obj["n"] = obj["n"].as_int64() + 1;
                ASSERT_TRUE(zeri::json::write_file_atomic(path, pretty(obj)).has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads of 25 rounds make 100; a smaller number means that an update was lost.
    EXPECT_EQ(slurp(target), fmt::format("{{\n  \"n\": {}\n}}", kThreads * kRounds));
    EXPECT_EQ(entries(), std::vector<std::string>{"counter.json"});
}

}  // namespace
