/*
 * Checks a cache of open files that is asked by root and name, while the files behind the names
 * are replaced, rewritten, removed or swapped for links. Each test looks a file up through `open`
 * and compares the file object, its size and the number of entries: the same object means the
 * cached descriptor was reused, another one that the file was opened anew. The time is an argument
 * of each call, counted from a common start, so idle periods pass without waiting.
 */
#include "hls/open_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace open_files_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zeri::hls::OpenFiles;

// Reads at offset 0 without moving the descriptor's position, so a descriptor shared by several
// results can be read repeatedly. At most `f.size` bytes come back, and a failed read gives an
// empty string.
std::string content(const zeri::hls::ServedFile& f) {
    std::string out(f.size, '\0');
    const ssize_t n = ::pread(f.file->fd(), out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Sets access and modification time to the same whole second. A failed ASSERT leaves only this
// function; the calling test runs on.
void set_mtime(const fs::path& p, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Each test gets a fresh cache for three files with an idle limit of 60 seconds.
struct OpenFilesTest : ::testing::Test {
    zeri::test::TempDir dir;
    zeri::test::TempDir outside;
    OpenFiles files{3, 60s};
    OpenFiles::Clock::time_point t0 = OpenFiles::Clock::now();
    std::string root() const { return dir.path().string(); }
};

TEST_F(OpenFilesTest, AHotFileIsServedFromTheDescriptorItWasOpenedWith) {
    dir.write("a.ts", "first");
    auto one = files.open(root(), "a.ts", t0);
    ASSERT_TRUE(one) << one.error();
    auto two = files.open(root(), "a.ts", t0 + 1s);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(one->file, two->file);
    EXPECT_EQ(two->size, 5u);
    EXPECT_EQ(content(*two), "first");
    EXPECT_EQ(files.size(), 1u);
}

// Each change of the file behind the name: the next look-up serves what the name holds now.
TEST_F(OpenFilesTest, AChangedFileIsOpenedAnew) {
    struct Case {
        const char* name;
        void (*change)(const fs::path& dir);
        std::string expected;
    };
    const Case cases[] = {
        {"replaced by a new file (new inode)",
         [](const fs::path& d) {
             // The new file is written while the old one still exists, so the two cannot share an
             // inode; the rename then puts it behind the name.
             std::ofstream(d / "a.ts.new", std::ios::binary) << "second!";
             fs::rename(d / "a.ts.new", d / "a.ts");
         },
         "second!"},
        {"rewritten in place (same inode, new modification time)",
         [](const fs::path& d) {
             // The temporary stream is closed at the end of this statement, so its write is
             // finished before the time is set and cannot overwrite it.
             std::ofstream(d / "a.ts", std::ios::binary | std::ios::trunc) << "third, longer";
             set_mtime(d / "a.ts", 2000000000);
         },
         "third, longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("a.ts", "first");
        // A fixed old time makes the later 2000000000 differ for certain, however coarse the file
        // system's clock is.
        set_mtime(dir.path() / "a.ts", 1000000000);
        auto before = files.open(root(), "a.ts", t0);
        ASSERT_TRUE(before) << before.error();
        ASSERT_EQ(content(*before), "first");
        c.change(dir.path());
        auto after = files.open(root(), "a.ts", t0 + 1s);
        ASSERT_TRUE(after) << after.error();
        EXPECT_NE(before->file, after->file);
        EXPECT_EQ(after->size, c.expected.size());
        EXPECT_EQ(content(*after), c.expected);
        // The new entry takes the place of the stale one instead of standing beside it.
        EXPECT_EQ(files.size(), 1u);
        // The cache keeps its entry, so the next round's first look-up must also notice that the
        // file has changed.
        fs::remove(dir.path() / "a.ts");
    }
}

TEST_F(OpenFilesTest, ARemovedFileIsMissedAndItsEntryGoes) {
    dir.write("a.ts", "first");
    ASSERT_TRUE(files.open(root(), "a.ts", t0));
    fs::remove(dir.path() / "a.ts");
    auto gone = files.open(root(), "a.ts", t0 + 1s);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No such file or directory");
    EXPECT_EQ(files.size(), 0u);
}

// A name that leads out of the root is refused as open_beneath refuses it, also when the file it
// named before was served from the cache.
TEST_F(OpenFilesTest, ANameSwappedForALinkOutOfTheRootIsRefused) {
    dir.write("a.ts", "first");
    outside.write("secret.ts", "secret");
    // Fills the cache first; without this the refusal below would not test an entry that already
    // exists.
    ASSERT_TRUE(files.open(root(), "a.ts", t0));
    fs::remove(dir.path() / "a.ts");
    fs::create_symlink(outside.path() / "secret.ts", dir.path() / "a.ts");
    auto out = files.open(root(), "a.ts", t0 + 1s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the path leads out of its directory");
    EXPECT_EQ(files.size(), 0u);
}

TEST_F(OpenFilesTest, AtMostCapacityFilesStayOpenTheLeastRecentlyUsedGoFirst) {
    for (const char* n : {"0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}) dir.write(n, n);
    auto zero = files.open(root(), "0.ts", t0);
    ASSERT_TRUE(zero);
    ASSERT_TRUE(files.open(root(), "1.ts", t0 + 1s));
    ASSERT_TRUE(files.open(root(), "2.ts", t0 + 2s));
    ASSERT_TRUE(files.open(root(), "0.ts", t0 + 3s));  // 0 used again: 1 is now the oldest
    // The cache is full with 0, 1 and 2. Opening 3 pushes out 1, opening 4 pushes out 2, and 0, 3
    // and 4 remain.
    ASSERT_TRUE(files.open(root(), "3.ts", t0 + 4s));
    ASSERT_TRUE(files.open(root(), "4.ts", t0 + 5s));
    EXPECT_EQ(files.size(), 3u);
    auto again = files.open(root(), "0.ts", t0 + 6s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file, zero->file) << "the file used most recently stayed open";
    // File 1 has to be opened again and takes the place of 3, last used at 4s, so the count stays
    // at three.
    auto one = files.open(root(), "1.ts", t0 + 7s);
    ASSERT_TRUE(one);
    EXPECT_EQ(content(*one), "1.ts");
    EXPECT_EQ(files.size(), 3u);
}

TEST_F(OpenFilesTest, IdleFilesAreClosed) {
    dir.write("a.ts", "a");
    dir.write("b.ts", "b");
    ASSERT_TRUE(files.open(root(), "a.ts", t0));
    ASSERT_TRUE(files.open(root(), "b.ts", t0 + 30s));
    // At 59s `a.ts` has been idle for 59 seconds and stays; at 60s it reaches the limit exactly
    // and is closed, while `b.ts` has been idle for only 30.
    files.close_idle(t0 + 59s);
    EXPECT_EQ(files.size(), 2u);
    files.close_idle(t0 + 60s);
    EXPECT_EQ(files.size(), 1u);
    // A look-up sweeps too.
    dir.write("c.ts", "c");
    // By now `b.ts` has been idle for 60 seconds, so this look-up closes it and only `c.ts` is
    // left.
    ASSERT_TRUE(files.open(root(), "c.ts", t0 + 90s));
    EXPECT_EQ(files.size(), 1u);
}

}  // namespace open_files_test
