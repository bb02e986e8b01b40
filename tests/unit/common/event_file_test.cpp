#include "common/event_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <limits>
#include <optional>
#include <vector>

#include "support/process.h"
#include "util/fd.h"

// Named, not anonymous: the test files are compiled in batches.
namespace event_file_test {

namespace fs = std::filesystem;
using zeri::common::EventFileError;
constexpr std::size_t kLimit = zeri::common::kEventLineLimit;
static_assert(kLimit == 1u << 20);

struct LinesCase {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

// Opened and checked through, a slice a call as a list's opening goes.
std::expected<zeri::common::EventLines, EventFileError> checked(const fs::path& path, zeri::common::EventStop stop = {},
                                                                std::uint64_t most = UINT64_MAX) {
    auto lines = zeri::common::EventLines::open(path, std::move(stop));
    while (lines) {
        const auto done = lines->check(zeri::common::kEventSlice, most);
        if (!done) return std::unexpected(done.error());
        if (*done) break;
    }
    return lines;
}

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
        auto lines = checked(tmp.path() / "f.txt");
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
                  {std::string(300000, 'x'), std::string(700000, 'y'), "z", std::string(262143, 'w')}},
        // a line past the limit is a broken one: skipped unseen, what follows still read
        LinesCase{"line_at_the_limit", "a\n" + std::string(kLimit, 'x') + "\nb\n", {"a", std::string(kLimit, 'x'), "b"}},
        LinesCase{"line_past_the_limit", "a\n" + std::string(kLimit + 1, 'x') + "\nb\n", {"a", "b"}},
        LinesCase{"crlf_line_past_the_limit", "a\n" + std::string(kLimit, 'x') + "\r\nb\n", {"a", "b"}},
        LinesCase{"lines_past_the_limit_one_after_another",
                  std::string(3 * kLimit, 'x') + "\n" + std::string(kLimit + 1, 'y') + "\nb", {"b"}},
        LinesCase{"unended_line_at_the_limit", "a\n" + std::string(kLimit, 'x'), {"a", std::string(kLimit, 'x')}},
        LinesCase{"unended_line_past_the_limit", "a\n" + std::string(kLimit + 1, 'x'), {"a"}},
        // unchecked too: it is not held long enough to be read as text
        LinesCase{"no_text_past_the_limit", "a\n\xFF" + std::string(kLimit, 'x') + "\nb\n", {"a", "b"}}),
    [](const auto& p) { return std::string(p.param.name); });

// What is no regular file: a directory, a FIFO, and links to a FIFO and to a device that never ends.
void lay_down_other_files(const zeri::test::TempDir& tmp) {
    fs::create_directories(tmp.path() / "dir.txt");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo.txt").c_str(), 0600), 0);
    fs::create_symlink(tmp.path() / "fifo.txt", tmp.path() / "to_fifo.txt");
    fs::create_symlink("/dev/zero", tmp.path() / "zero.txt");
}

constexpr const char* kOtherFiles[] = {"missing.txt", "dir.txt", "fifo.txt", "to_fifo.txt", "zero.txt"};

TEST(EventFileRead, RefusesWhatCannotBeReadAsText) {
    zeri::test::TempDir tmp;
    tmp.write("bad.txt", "a\n\xFF\nb\n");
    lay_down_other_files(tmp);
    int calls = 0;
    auto count = [&](std::string_view) { ++calls; };

    for (const char* name : kOtherFiles)
        EXPECT_EQ(zeri::common::read_event_lines(tmp.path() / name, count).error(), EventFileError::Unreadable)
            << name;
    EXPECT_EQ(calls, 0);
    // the caller drops what it gathered, so stopping early is enough
    EXPECT_EQ(zeri::common::read_event_lines(tmp.path() / "bad.txt", count).error(), EventFileError::NotUtf8);
}

// The file is refused when it is opened or checked, before a line is handed on, as
// read_event_lines would.
TEST(EventLines, RefusedWhenOpened) {
    zeri::test::TempDir tmp;
    tmp.write("bad.txt", "a\n" + std::string(1u << 20, 'b') + "\n\xFF\nc\n");
    lay_down_other_files(tmp);
    for (const char* name : kOtherFiles)
        EXPECT_EQ(zeri::common::EventLines::open(tmp.path() / name).error(), EventFileError::Unreadable) << name;
    EXPECT_EQ(checked(tmp.path() / "bad.txt").error(), EventFileError::NotUtf8);
}

// A file opened to check no more than some bytes (one judged short, which may have grown since)
// is refused as Longer past them, without reading on through the rest, however long it has
// grown; within them it is checked and read as any other.
TEST(EventLines, CheckedNoFurtherThanAsked) {
    zeri::test::TempDir tmp;
    constexpr std::uint64_t kMost = 1u << 20;
    const std::string line(99, 'x');
    std::string exactly;
    while (exactly.size() + line.size() + 1 <= kMost) exactly += line + "\n";
    exactly += std::string(kMost - exactly.size(), 'y');
    const struct {
        const char* name;
        std::string content;
        std::uint64_t sparse_to;  // grown with nothing up to this size (0: not)
        std::optional<EventFileError> error;
    } cases[] = {
        {"empty", "", 0, std::nullopt},
        {"the bytes asked", exactly, 0, std::nullopt},
        {"a byte past them", exactly + "z", 0, EventFileError::Longer},
        {"a line that is no UTF-8 within them", "a\n\xFF\n" + exactly, 0, EventFileError::NotUtf8},
        {"a terabyte past them", "a\n", std::uint64_t{1} << 40, EventFileError::Longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write("day.txt", c.content);
        if (c.sparse_to > 0) fs::resize_file(tmp.path() / "day.txt", c.sparse_to);
        auto opened = zeri::common::EventLines::open(tmp.path() / "day.txt");
        ASSERT_TRUE(opened.has_value());
        // one call, as a step judged short makes it, whatever the file has grown to
        const auto done = opened->check(zeri::common::kEventSlice, kMost);
        EXPECT_LE(opened->checked(), kMost + 1);
        if (c.error) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(done.has_value());
        ASSERT_TRUE(*done);
        EXPECT_EQ(opened->size(), c.content.size());
        std::string got;
        const auto read = opened->read(kMost + 1, [&](std::string_view l) { got.append(l).push_back('\n'); });
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read);
        EXPECT_EQ(got.size(), c.content.size() + (c.content.empty() ? 0 : 1));  // the last line unended
    }
}

// However long a line runs, the splitter holds no more than the longest line it hands on and its
// end: a day file of one long line, ended or not, a line past the limit between two good ones.
TEST(EventLineSplitter, HoldsNoMoreThanTheLongestLine) {
    zeri::test::TempDir tmp;
    constexpr std::uint64_t kLong = 64u << 20;  // sparse: nothing but zero bytes
    const struct {
        const char* name;
        std::string before, after;
        std::vector<std::string> lines;
    } cases[] = {
        {"one unended line", "", "", {}},
        {"one line", "", "\n", {}},
        {"between two lines", "a\n", "\nb\n", {"a", "b"}},
        {"before a line at the limit", "", "\n" + std::string(kLimit, 'x') + "\n", {std::string(kLimit, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp.path() / "long.txt";
        tmp.write("long.txt", c.before);
        fs::resize_file(path, c.before.size() + kLong);
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << c.after;
        }
        const zeri::util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        zeri::common::EventLineSplitter lines(fd.get(), std::numeric_limits<std::uint64_t>::max());
        std::vector<std::string> got;
        std::size_t held = 0;
        for (;;) {
            auto line = lines.next();
            ASSERT_TRUE(line.has_value());
            held = std::max(held, lines.held());
            if (!*line) break;
            if ((*line)->complete) got.emplace_back((*line)->text);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_LE(held, kLimit + 1);
        EXPECT_EQ(lines.handed_on(), fs::file_size(path));
    }
}

// Each line lies in memory at the place in a page it has in the file, wherever the reads pause
// (a slice's edge, a page-aligned one or not) and whatever came before it (short lines, lines
// longer than the first buffer, a skipped over-long one, a long run of nothing): so does every
// read, whose cost then depends on neither. A line near the limit gives up its place for room,
// and the lines after it have theirs again.
TEST(EventLineSplitter, EachLineLiesAtItsPlaceInAPage) {
    constexpr std::size_t kPage = 4096;
    struct Piece {
        std::uint64_t at;  // where in the file
        std::size_t size;
    };
    std::string content;
    std::vector<Piece> lines;  // those handed on, in order
    const auto add = [&](std::size_t size) {
        if (size <= kLimit) lines.push_back({content.size(), size});
        const char fill = static_cast<char>('a' + lines.size() % 26);
        content.append(size, fill).push_back('\n');
    };
    std::uint32_t seed = 7;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 30000; ++i) add(next() % 400);
    add(300 << 10);
    add(700 << 10);
    add(kLimit + 5);  // skipped
    for (int i = 0; i < 3000; ++i) add(next() % 400);
    content.append(9u << 20, 'z');  // a run of nothing but one line's end, also skipped
    content.push_back('\n');
    for (int i = 0; i < 3000; ++i) add(next() % 400);
    while (content.size() % kPage != 3000) add(0);
    add(kLimit - 100);  // near the limit, where it can not keep its place
    for (int i = 0; i < 3000; ++i) add(next() % 400);

    zeri::test::TempDir tmp;
    tmp.write("f.txt", content);
    for (const std::uint64_t allowed : {zeri::common::kEventSlice, zeri::common::kEventSlice + 4099, std::uint64_t{65536 + 17}}) {
        SCOPED_TRACE(allowed);
        const zeri::util::Fd fd(::open((tmp.path() / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        zeri::common::EventLineSplitter splitter(fd.get(), std::numeric_limits<std::uint64_t>::max());
        splitter.allow(allowed);
        std::size_t i = 0, misplaced = 0;
        for (;;) {
            auto line = splitter.next();
            if (!line && line.error() == EventFileError::Paused) {
                splitter.allow(allowed);
                continue;
            }
            ASSERT_TRUE(line.has_value());
            if (!*line) break;
            ASSERT_TRUE((*line)->complete);
            ASSERT_LT(i, lines.size());
            const Piece& want = lines[i++];
            ASSERT_EQ((*line)->text, std::string_view(content).substr(want.at, want.size));
            const auto place = reinterpret_cast<std::uintptr_t>((*line)->text.data()) % kPage;
            if (want.size + kPage <= kLimit + 1) {
                EXPECT_EQ(place, want.at % kPage) << "line " << i << " at " << want.at;
            } else if (place != want.at % kPage) {
                ++misplaced;
            }
        }
        EXPECT_EQ(i, lines.size());
        EXPECT_EQ(misplaced, 1u);  // the line near the limit, and no other
    }
}

// What the receiver adds after the file is opened is the next query's; a half line stays the
// half it was. A file cut shorter meanwhile ends where it now ends.
TEST(EventLines, ReadUpToTheEndItHadWhenOpened) {
    zeri::test::TempDir tmp;
    const auto path = tmp.path() / "f.txt";
    tmp.write("f.txt", "a\nb\nhal");
    auto lines = checked(path);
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
    auto cut = checked(tmp.path() / "g.txt");
    ASSERT_TRUE(cut.has_value());
    got.clear();
    ASSERT_EQ(cut->read(1, [&](std::string_view l) { got.emplace_back(l); }), false);
    fs::resize_file(tmp.path() / "g.txt", 100);
    ASSERT_EQ(cut->read(1u << 30, [&](std::string_view l) { got.emplace_back(l.substr(0, 5)); }), true);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "xxxxx"}));
}

// A reader told to stop reads no further than the next check, in the opening pass and in the
// reads after it, however long the one line of a sparse file runs.
TEST(EventLines, StopsWithinACheckOfBeingToldTo) {
    zeri::test::TempDir tmp;
    constexpr std::uint64_t kCheck = zeri::common::kEventStopCheck;
    const auto path = tmp.path() / "sparse.txt";
    tmp.write("sparse.txt", "a\n");
    fs::resize_file(path, 4 * kCheck);
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "opening" : "reading");
        bool stop = opening;
        std::uint64_t asked_at = 0;
        const zeri::util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        zeri::common::EventLineSplitter* seen = nullptr;
        zeri::common::EventLineSplitter lines(fd.get(), std::numeric_limits<std::uint64_t>::max(), [&] {
            asked_at = seen->read();
            return stop;
        });
        seen = &lines;
        auto first = lines.next();  // "a"
        ASSERT_TRUE(first.has_value() && *first);
        stop = true;
        auto line = lines.next();
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), EventFileError::Stopped);
        EXPECT_EQ(asked_at, lines.read());
        EXPECT_LE(lines.read(), kCheck + (1u << 20));

        // the same through EventLines: checked in full, then stopped while reading
        bool told = opening;
        auto opened = checked(path, [&] { return told; });
        if (opening) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), EventFileError::Stopped);
            continue;
        }
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->size(), 4 * kCheck);
        told = true;
        std::vector<std::string> got;
        std::expected<bool, EventFileError> read;
        do read = opened->read(1u << 20, [&](std::string_view l) { got.emplace_back(l); });
        while (read && !*read);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), EventFileError::Stopped);
        EXPECT_EQ(got, std::vector<std::string>{"a"});
        EXPECT_LE(opened->read_so_far(), kCheck + (1u << 20));
    }
}

// However the file's lines run, a call to check or read it reads no more than a slice, and the
// calls go on from where the last stopped: a long run without a line end between two lines.
TEST(EventLines, EachCallReadsASlice) {
    zeri::test::TempDir tmp;
    constexpr std::uint64_t kSlice = zeri::common::kEventSlice;
    constexpr std::uint64_t kRun = 10 * kSlice + 12345;
    const auto path = tmp.path() / "run.txt";
    tmp.write("run.txt", "a\n");
    fs::resize_file(path, 2 + kRun);
    std::ofstream(path, std::ios::binary | std::ios::app) << "\nb\n";
    const std::uint64_t size = fs::file_size(path);

    auto lines = zeri::common::EventLines::open(path);
    ASSERT_TRUE(lines.has_value());
    for (std::uint64_t before = 0;;) {
        const auto done = lines->check(kSlice);
        ASSERT_TRUE(done.has_value());
        ASSERT_LE(lines->checked() - before, kSlice);
        before = lines->checked();
        if (*done) break;
    }
    EXPECT_EQ(lines->checked(), size);
    std::vector<std::string> got;
    for (std::uint64_t before = 0;;) {
        // a list's step asks for a megabyte of lines: the run gives it none, and it reads a slice
        const auto done = lines->read(1u << 20, [&](std::string_view l) { got.emplace_back(l); });
        ASSERT_TRUE(done.has_value());
        ASSERT_LE(lines->read_so_far() - before, kSlice);
        before = lines->read_so_far();
        if (*done) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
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
