// The compact printer fed in pieces: whatever the cut, the bytes of compact() over the strict
// parse, or its refusal; and the one member of the top-level object when asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "support/json_pieces.h"

// Named, not anonymous: the test files are compiled in batches.
namespace json_stream_test {

namespace json = zeri::core::json;

using zeri::test::printed_in_pieces;

constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 1 << 20};

const char* const kTexts[] = {
    "0",
    "-0",
    " true ",
    "null",
    R"("a\"b\\c\n\u0001\u00e9\ud83d\ude00 é")",
    "[]",
    "{}",
    "[1,-2,18446744073709551615,-9223372036854775808,0.1,1.50,1E2,-0.0,2.5e-8,123456789012345678901234567890]",
    R"( { "code" : 200 , "list" : [ {"a":1,"b":[true,false,null],"c":{}} , [] , "x" ] , "more" : {"list":1} } )",
    R"({"list":{"deep":[[[[{"x":"y"}]]]]},"code":200})",
    R"([{"list":[1]},{"list":[2]}])",
    R"({"a":{"list":[9]},"list":7})",
    "[\n\t1\r\n]",
};

TEST(CompactStream, PrintsWhatCompactPrintsWhateverTheCut) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        const auto parsed = json::parse_strict(text);
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(piece);
            const auto got = printed_in_pieces(text, piece);
            ASSERT_EQ(got.has_value(), parsed.has_value()) << (got ? *got : got.error());
            if (!parsed) continue;
            EXPECT_EQ(*got, json::compact(*parsed));
        }
    }
}

// Only the top-level object's member, as relay::member() takes it: null when there is none.
TEST(CompactStream, PrintsTheMemberAskedFor) {
    for (const char* text : kTexts) {
        SCOPED_TRACE(text);
        const auto parsed = json::parse_strict(text);
        if (!parsed) continue;
        boost::json::value list = nullptr;
        if (const auto* o = parsed->if_object())
            if (const auto* l = o->if_contains("list")) list = *l;
        for (std::size_t piece : kPieces) {
            SCOPED_TRACE(piece);
            const auto got = printed_in_pieces(text, piece, "list");
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, json::compact(list));
        }
    }
}

TEST(CompactStream, RefusesWhatTheStrictParseRefuses) {
    struct Case {
        const char* text;
        const char* why;  // part of the refusal
    };
    for (const Case& c : std::vector<Case>{
             {R"({"a":1,"a":1})", "duplicate field `a`"},
             {R"({"list":[{"k":1,"x":2,"k":3}]})", "duplicate field `k`"},
             {R"({"list":[],"list":[]})", "duplicate field `list`"},
             {R"({"a":1} x)", "trailing characters"},
             {R"({"a":1}{})", "trailing characters"},
             {R"({"a":[1,2)", "EOF while parsing a value"},
             {"", "EOF while parsing a value"},
             {"1e999", "number out of range"},
             {"[1,]", "at byte"},
             {"\"\xff\"", "at byte"},
             {"nul", "EOF"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(json::parse_strict(c.text));
        // a repeated key is told from text that is no JSON
        json::CompactStream whole;
        std::string out;
        EXPECT_FALSE(whole.write(c.text, out) && whole.finish(out));
        EXPECT_EQ(whole.repeated_key(), std::string_view(c.why).starts_with("duplicate field"));
        for (std::size_t piece : kPieces) {
            for (const char* member : {"", "list"}) {
                const auto got = printed_in_pieces(c.text, piece, member);
                ASSERT_FALSE(got) << *got;
                EXPECT_NE(got.error().find(c.why), std::string::npos) << got.error();
            }
        }
    }
}

// Many keys in one object: a repeat is found among them, and keys apart are not taken for one.
TEST(CompactStream, RepeatsAmongManyKeys) {
    std::string text = "{";
    for (int i = 0; i < 200; ++i) text += fmt::format(R"("k{}":{},)", i, i);
    EXPECT_TRUE(printed_in_pieces(text + R"("last":0})", 5));
    const auto repeated = printed_in_pieces(text + R"("k150":0})", 5);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `k150`");
}

}  // namespace json_stream_test
