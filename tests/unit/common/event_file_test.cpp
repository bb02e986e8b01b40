#include "common/event_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using zeri::common::EventFileError;

struct LinesCase {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class EventFileLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(EventFileLines, HandsOnEachLineWithoutItsEnd) {
    const auto& c = GetParam();
    zeri::test::TempDir tmp;
    tmp.write("f.txt", c.content);
    std::vector<std::string> got;
    auto r = zeri::common::read_event_lines(tmp.path() / "f.txt", [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(got, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventFileLines,
    ::testing::Values(
        LinesCase{"empty_file", "", {}},
        LinesCase{"lf", "a\nb\n", {"a", "b"}},
        LinesCase{"crlf", "a\r\nb\r\n", {"a", "b"}},
        LinesCase{"mixed_ends", "a\r\nb\n", {"a", "b"}},
        LinesCase{"last_line_without_lf", "a\nb", {"a", "b"}},
        LinesCase{"empty_lines_are_lines", "\n\na\n", {"", "", "a"}},
        // only one "\r" right before "\n" is an end; others belong to the line
        LinesCase{"inner_cr_kept", "a\rb\n", {"a\rb"}},
        LinesCase{"double_cr", "a\r\r\n", {"a\r"}},
        LinesCase{"cr_without_lf_at_end_kept", "a\r", {"a\r"}},
        // a write cut short inside a character is the receiver's half line, not a broken file
        LinesCase{"half_character_in_unterminated_line", "a\n{\"x\":\"\xE4\xB8", {"a", "{\"x\":\"\xE4\xB8"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EventFileRead, RefusesWhatCannotBeReadAsText) {
    zeri::test::TempDir tmp;
    tmp.write("bad.txt", "a\n\xFF\nb\n");
    fs::create_directories(tmp.path() / "dir.txt");
    int calls = 0;
    auto count = [&](std::string_view) { ++calls; };

    EXPECT_EQ(zeri::common::read_event_lines(tmp.path() / "missing.txt", count).error(), EventFileError::Unreadable);
    EXPECT_EQ(zeri::common::read_event_lines(tmp.path() / "dir.txt", count).error(), EventFileError::Unreadable);
    EXPECT_EQ(calls, 0);
    // the caller drops what it gathered, so stopping early is enough
    EXPECT_EQ(zeri::common::read_event_lines(tmp.path() / "bad.txt", count).error(), EventFileError::NotUtf8);
}

TEST(EventFilePath, BuildsTheDayFileOfSafeNamesOnly) {
    EXPECT_EQ(zeri::common::event_file_path("live", "cam 1", "20240115", "Process"),
              fs::path("event/live/cam 1/20240115/Process.txt"));

    struct Bad {
        const char *app, *stream, *date, *category;
    };
    for (const auto& b : std::vector<Bad>{
             {"..", "s", "20240115", "Process"},
             {"a", "..", "20240115", "Process"},
             {"a", ".", "20240115", "Process"},
             {"a", "s", "20240115", "a/b"},
             {"a", "s", "20240115", ".."},
             {"a/b", "s", "20240115", "Process"},
             {"", "s", "20240115", "Process"},
             {"a", "", "20240115", "Process"},
             {"a", "s", "20240115", ""},
             {"a", "s", "2024010", "Process"},
             {"a", "s", "2024010x", "Process"},
             {"a", "s", "202401150", "Process"},
             {"a", "s", "+2024011", "Process"},
             {"a", "s", "../../..", "Process"},
         }) {
        EXPECT_FALSE(zeri::common::event_file_path(b.app, b.stream, b.date, b.category))
            << b.app << " " << b.stream << " " << b.date << " " << b.category;
    }
}

}  // namespace
