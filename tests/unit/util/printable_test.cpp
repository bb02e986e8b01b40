// Outside text in log lines: control characters and bytes that are no UTF-8 escaped, everything else kept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "util/printable.h"

// Named, not anonymous: the test files are compiled in batches.
namespace printable_test {

using zeri::util::printable;
using zeri::util::printable_text;

// Each input goes through both forms, the function that returns a string and the wrapper for fmt,
// and the two must agree.
TEST(UtilPrintable, ControlCharactersAndBytesThatAreNoUtf8AreEscaped) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Some literals are split, as in "\x80" "b", because a hex escape takes in every hex digit
    // that follows, and b is one. Since a backslash is kept as it is, the output cannot be turned
    // back: the text \n and an escaped line feed look the same.
    const Case cases[] = {
        {"clean text", "live/cam 1.mp4", "live/cam 1.mp4"},
        {"empty", "", ""},
        {"line feed forges no line", "x\n2026-12-15T00:00:00 - ERROR - zeri - FORGED",
         "x\\n2026-12-15T00:00:00 - ERROR - zeri - FORGED"},
        {"carriage return", "a\rb", "a\\rb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"unit separator", "\x1f", "\\x1f"},
        {"tab is kept", "a\tb", "a\tb"},
        {"UTF-8 is kept", "前门/摄像机 1.mp4", "前门/摄像机 1.mp4"},
        {"a byte that is no UTF-8", "前门\xff", "前门\\xff"},
        {"Latin-1 text", "caf\xe9.mp4", "caf\\xe9.mp4"},
        {"a sequence cut short at the end", "\xe5\x89", "\\xe5\\x89"},
        {"a sequence cut short before ASCII", "\xe5\x89" "a", "\\xe5\\x89a"},
        {"a lone continuation byte", "a\x80" "b", "a\\x80b"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"four bytes", "\xf0\x9f\x8e\xa5", "\xf0\x9f\x8e\xa5"},
        {"backslash is kept", "C:\\n", "C:\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_text(c.in), c.out) << c.what;
        // The angle brackets show that nothing is lost or added at either end; empty input must
        // give "<>".
        EXPECT_EQ(fmt::format("<{}>", printable(c.in)), "<" + c.out + ">") << c.what;
    }
}

// Unlike printable_text, utf8_text leaves line feeds alone: in the second case the byte ff becomes
// four visible characters while the line feed after it stays, so text of several lines keeps its
// lines.
TEST(UtilPrintable, Utf8TextEscapesOnlyWhatIsNoUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"line\tone\n", "line\tone\n"},
        {"前门\xff\n", "前门\\xff\n"},
        {"\xe5\x89", "\\xe5\\x89"},
        {"\xf0\x9f\x8e\xa5", "\xf0\x9f\x8e\xa5"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(zeri::util::utf8_text(in), out) << in;
}

}  // namespace printable_test
