// Outside text in log lines: control characters escaped, everything else kept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "util/printable.h"

// Named, not anonymous: the test files are compiled in batches.
namespace printable_test {

using zeri::util::printable;
using zeri::util::printable_text;

TEST(UtilPrintable, ControlCharactersAreEscaped) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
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
        {"UTF-8 and other high bytes are kept", "前门\xff", "前门\xff"},
        {"backslash is kept", "C:\\n", "C:\\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_text(c.in), c.out) << c.what;
        EXPECT_EQ(fmt::format("<{}>", printable(c.in)), "<" + c.out + ">") << c.what;
    }
}

}  // namespace printable_test
