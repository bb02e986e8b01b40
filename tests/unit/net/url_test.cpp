/*
 * Checks percent-encoding, percent-decoding and query splitting against tables of inputs and
 * expected outputs. Both encoders run over one table, so they must agree on each row, and a round
 * trip of all 256 byte values ties them to the decoder. The tests share no state and can run in
 * any order.
 */
#include "net/url.h"

#include <gtest/gtest.h>

// Named, not anonymous: the test files are compiled in batches.
namespace url_test {

using zeri::net::encode_query_value;
using zeri::net::encode_segment;
using zeri::net::parse_query;
using zeri::net::percent_decode;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlEncode, EverythingButUnreservedIsEscapedInUpperCaseHex) {
    struct Case {
        std::string in, out;
    };
    // The NUL row gives its length, 3, because a std::string built from the bare literal would end
    // at the zero byte.
    const Case cases[] = {
        {"", ""},
        {"live_01-a.b~c", "live_01-a.b~c"},  // ordinary names stay as they are
        {"AZaz09", "AZaz09"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"../x", "..%2Fx"},
        {"?#&=+%", "%3F%23%26%3D%2B%25"},
        {"stream:1@h", "stream%3A1%40h"},
        {"\xC3\xA9\xE4\xB8\xAD", "%C3%A9%E4%B8%AD"},  // UTF-8 bytes one by one
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_segment(c.in), c.out) << c.in;
        EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
    }
}

TEST(UrlEncode, EveryByteSurvivesEncodeThenDecode) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(percent_decode(encode_segment(all)), all);
    // Decoding with true turns a raw plus into a space, so this holds only because the encoder
    // writes '+' as %2B.
    EXPECT_EQ(percent_decode(encode_query_value(all), true), all);
}

TEST(UrlDecode, EscapesPlusAndInvalidSequences) {
    struct Case {
        std::string in;
        bool plus_as_space;
        std::string out;
    };
    // A broken escape stays as text and scanning resumes just after its percent sign: in %%41 the
    // first % is kept and %41 becomes A.
    const Case cases[] = {
        {"%41%4a%4A", false, "AJJ"},
        {"%C3%A9", false, "\xC3\xA9"},
        {"%00", false, std::string(1, '\0')},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2B", true, "+"},  // an escaped plus stays a plus
        {"%20+%20", true, "   "},
        {"%", false, "%"},
        {"%4", false, "%4"},
        {"100%", false, "100%"},
        {"%G1", false, "%G1"},
        {"%1G", false, "%1G"},
        {"%%41", false, "%A"},
        {"%+41", true, "% 41"},
        {"%2", true, "%2"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

TEST(UrlParseQuery, SplitsDecodesAndSkipsEmptyPieces) {
    struct Case {
        std::string in;
        Pairs out;
    };
    // Cutting comes before decoding: %3D=%26 is split at its raw '=' and only then becomes "=" and
    // "&". Only the first '=' cuts, so k=v=w gives the value v=w.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a", {{"a", ""}}},
        {"a=&=b", {{"a", ""}, {"", "b"}}},
        {"&&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"n=a+b%20c", {{"n", "a b c"}}},
        {"%3D=%26&x%2By=%2B", {{"=", "&"}, {"x+y", "+"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"t=%ZZ", {{"t", "%ZZ"}}},
        {"name=%E4%B8%AD", {{"name", "\xE4\xB8\xAD"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.in), c.out) << c.in;
}

}  // namespace url_test
