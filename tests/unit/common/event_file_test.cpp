#include "common/event_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_file_test {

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

// Read a few at a time, the same lines; the steps stop at line ends only.
TEST_P(EventFileLines, InStepsTheSameLines) {
    const auto& c = GetParam();
    zeri::test::TempDir tmp;
    tmp.write("f.txt", c.content);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 30}) {
        SCOPED_TRACE(step);
        auto lines = zeri::common::EventLines::open(tmp.path() / "f.txt");
        ASSERT_TRUE(lines.has_value());
        std::vector<std::string> got;
        for (int steps = 0;; ++steps) {
            ASSERT_LT(steps, 100);
            auto done = lines->read(step, [&](std::string_view l) { got.emplace_back(l); });
            ASSERT_TRUE(done.has_value());
            if (*done) break;
        }
        EXPECT_EQ(got, c.lines);
    }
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
        LinesCase{"half_character_in_unterminated_line", "a\n{\"x\":\"\xE4\xB8", {"a", "{\"x\":\"\xE4\xB8"}},
        // lines across the blocks the file is read in, and longer than one
        LinesCase{"long_lines",
                  std::string(300000, 'x') + "\n" + std::string(700000, 'y') + "\r\nz\n" + std::string(262143, 'w'),
                  {std::string(300000, 'x'), std::string(700000, 'y'), "z", std::string(262143, 'w')}}),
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

// The file is refused when it is opened, before a line is handed on, as read_event_lines would.
TEST(EventLines, RefusedWhenOpened) {
    zeri::test::TempDir tmp;
    tmp.write("bad.txt", "a\n" + std::string(1u << 20, 'b') + "\n\xFF\nc\n");
    fs::create_directories(tmp.path() / "dir.txt");
    EXPECT_EQ(zeri::common::EventLines::open(tmp.path() / "missing.txt").error(), EventFileError::Unreadable);
    EXPECT_EQ(zeri::common::EventLines::open(tmp.path() / "dir.txt").error(), EventFileError::Unreadable);
    EXPECT_EQ(zeri::common::EventLines::open(tmp.path() / "bad.txt").error(), EventFileError::NotUtf8);
}

// What the receiver adds after the file is opened is the next query's; a half line stays the
// half it was. A file cut shorter meanwhile ends where it now ends.
TEST(EventLines, ReadUpToTheEndItHadWhenOpened) {
    zeri::test::TempDir tmp;
    const auto path = tmp.path() / "f.txt";
    tmp.write("f.txt", "a\nb\nhal");
    auto lines = zeri::common::EventLines::open(path);
    ASSERT_TRUE(lines.has_value());
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "f\nlater\n";
    }
    std::vector<std::string> got;
    auto done = lines->read(1u << 20, [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "hal"}));

    tmp.write("g.txt", "one\n" + std::string(1u << 20, 'x') + "\ntwo\n");
    auto cut = zeri::common::EventLines::open(tmp.path() / "g.txt");
    ASSERT_TRUE(cut.has_value());
    got.clear();
    ASSERT_EQ(cut->read(1, [&](std::string_view l) { got.emplace_back(l); }), false);
    fs::resize_file(tmp.path() / "g.txt", 100);
    ASSERT_EQ(cut->read(1u << 30, [&](std::string_view l) { got.emplace_back(l.substr(0, 5)); }), true);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "xxxxx"}));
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

}  // namespace event_file_test
