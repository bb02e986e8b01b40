// The one UTF-8 check, by table and against Boost.JSON's own validation of string contents.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <string>

#include "util/utf8.h"

namespace {

using zeri::util::is_valid_utf8;
using zeri::util::utf8_sequence_length;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
    return out;
}

TEST(Utf8, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii \x01\x7f", true},
        {"\xc2\x80", true},                // U+0080
        {"\xdf\xbf", true},                // U+07FF
        {"\xe0\xa0\x80", true},            // U+0800
        {"\xed\x9f\xbf", true},            // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},            // U+E000, just above them
        {"\xef\xbf\xbf", true},            // U+FFFF
        {"\xf0\x90\x80\x80", true},        // U+10000
        {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
        {"\xe4\xb8\xad\xe6\x96\x87", true},
        {"\x80", false},                   // a lone continuation byte
        {"\xbf", false},
        {"\xc0\xaf", false},               // overlong "/"
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},           // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},       // overlong U+FFFF
        {"\xed\xa0\x80", false},           // U+D800
        {"\xed\xbf\xbf", false},           // U+DFFF
        {"\xf4\x90\x80\x80", false},       // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xf8\x88\x80\x80\x80", false},   // five-byte form
        {"\xff", false},
        {"\xfe", false},
        {"\xc2", false},                   // cut short at the end
        {"\xe0\xa0", false},
        {"\xf0\x90\x80", false},
        {"\xc2\x41", false},               // continuation replaced by ASCII
        {"\xe0\xa0\xc0", false},
        // the eight-byte ASCII steps must not skip a fault near their edges
        {"1234567\xff", false},
        {"12345678\xff", false},
        {"123456789\xff", false},
        {"1234567\xc2\x80" "abcdefgh", true},
        {"abcdefghabcdefgh\xed\xa0\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << hex(text);
}

TEST(Utf8, SequenceLengthAtALead) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\xc2\x80rest", 2}, {"\xe0\xa0\x80rest", 3}, {"\xf0\x90\x80\x80rest", 4}, {"\xc2", 0},
        {"\xed\xa0\x80", 0}, {"\x80\x80", 0},         {"\xf4\x90\x80\x80", 0},
    };
    for (const auto& [text, n] : cases)
        EXPECT_EQ(utf8_sequence_length(text.data(), text.data() + text.size()), n) << hex(text);
}

// Boost.JSON checks the bytes of a string as the strict parser has to: every 1 and 2 byte
// sequence, and the leads with each boundary value in the following bytes, decide alike.
TEST(Utf8, AgreesWithTheJsonParser) {
    const auto json_accepts = [](const std::string& bytes) {
        boost::json::error_code ec;
        (void)boost::json::parse("\"" + bytes + "\"", ec);
        return !ec;
    };
    const auto check = [&](const std::string& bytes) {
        // quote, backslash and control bytes are JSON's own business
        for (unsigned char c : bytes)
            if (c < 0x20 || c == '"' || c == '\\') return;
        ASSERT_EQ(is_valid_utf8(bytes), json_accepts(bytes)) << hex(bytes);
    };
    const unsigned char edges[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
    for (unsigned a = 0; a < 256; ++a) {
        const std::string lead(1, static_cast<char>(a));
        check(lead);
        for (unsigned b = 0; b < 256; ++b) check(lead + static_cast<char>(b));
        for (unsigned char b : edges)
            for (unsigned char c : edges) {
                const std::string three = lead + static_cast<char>(b) + static_cast<char>(c);
                check(three);
                for (unsigned char d : edges) check(three + static_cast<char>(d));
            }
    }
}

}  // namespace
