/*
 * Checks MediaFile against real files: reads at offsets, then its three ways of opening, by path,
 * beneath a root directory and as one entry of a directory already open. Each test lays out its
 * own TempDir and compares which opens succeed, so the tests share no state. The last test puts a
 * FIFO among the files and runs a second thread that rescues an open stuck on it.
 */
#include "file_format/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "support/process.h"
#include "util/fd.h"

// Named, not anonymous: the test files are compiled in batches.
namespace file_test {

using zeri::file_format::MediaFile;

TEST(MediaFile, ReadsAtOffsetsAndReportsShortFiles) {
    zeri::test::TempDir dir;
    const auto path = dir.path() / "a.bin";
    std::ofstream(path, std::ios::binary) << "0123456789";

    auto file = MediaFile::open(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), 10u);
    EXPECT_TRUE(file->modified_time());

    std::vector<std::uint8_t> buf(4);
    // The length to read is that of the buffer: 4 bytes from offset 3 of "0123456789" are "3456".
    ASSERT_TRUE(file->read_exact_at(3, buf));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
    EXPECT_FALSE(file->read_exact_at(8, buf));  // two bytes left
    // Unlike read_exact_at, a short read is a result here, not a failure: 2 bytes at offset 8 of
    // 10, and 0 at the very end.
    EXPECT_EQ(file->read_some_at(8, buf), 2u);
    EXPECT_EQ(file->read_some_at(10, buf), 0u);

    EXPECT_FALSE(MediaFile::open(dir.path() / "missing"));
}

TEST(MediaFile, OpensBeneathItsRootOnly) {
    namespace fs = std::filesystem;
    zeri::test::TempDir dir;
    dir.write("root/a/b.ts", "inside");
    dir.write("outside.ts", "outside");
    fs::create_symlink("../a/b.ts", dir.path() / "root/a/up.ts");  // a relative link that stays below
    fs::create_symlink(dir.path() / "outside.ts", dir.path() / "root/abs.ts");
    fs::create_symlink("../outside.ts", dir.path() / "root/rel.ts");
    const auto root = dir.path() / "root";
    // A link is judged by where it leads: up.ts resolves to root/a/b.ts and opens, while the
    // absolute and the relative link out of the root are refused. "a" is refused because it is a
    // directory.
    const std::pair<const char*, bool> cases[] = {
        {"a/b.ts", true}, {"a/up.ts", true}, {"abs.ts", false}, {"rel.ts", false},
        {"../outside.ts", false}, {"a/../../outside.ts", false}, {"a", false}, {"missing.ts", false},
    };
    for (const auto& [rel, ok] : cases) {
        auto f = MediaFile::open_beneath(root, rel);
        // The check can fail either way round, so the error text is read only when the open
        // failed.
        EXPECT_EQ(f.has_value(), ok) << rel << (f ? "" : " : " + f.error());
    }
    auto f = MediaFile::open_beneath(root, "a/up.ts");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 6u);
    EXPECT_FALSE(MediaFile::open_beneath(dir.path() / "no-root", "a/b.ts"));

    // One entry of an open directory: a link is refused even where it stays below.
    const zeri::util::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const zeri::util::Fd a_fd(::open((root / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd && a_fd);
    // The name has to be a single entry: "a/b.ts" is refused although the file exists beneath
    // root_fd, and so are "..", the empty name and a directory.
    const std::tuple<int, const char*, bool> entries[] = {
        {a_fd.get(), "b.ts", true},      {a_fd.get(), "up.ts", false},   {root_fd.get(), "abs.ts", false},
        {root_fd.get(), "rel.ts", false}, {root_fd.get(), "a/b.ts", false}, {root_fd.get(), "a", false},
        {a_fd.get(), "..", false},       {a_fd.get(), "", false},        {a_fd.get(), "missing.ts", false},
    };
    for (const auto& [at, name, ok] : entries) {
        auto entry = MediaFile::open_entry(at, name);
        EXPECT_EQ(entry.has_value(), ok) << name << (entry ? "" : " : " + entry.error());
    }
}

TEST(MediaFile, OpensRegularFilesOnlyAndNeverWaitsOnAFifo) {
    namespace fs = std::filesystem;
    zeri::test::TempDir dir;
    dir.write("root/a.ts", "media");
    const auto pipe = dir.path() / "root/pipe.ts";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Frees an open that waits for a writer, so that a failing run ends; a sound one never needs it.
    std::atomic<bool> done{false};
    std::atomic<bool> freed{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (i < 100) continue;
            // Opening a FIFO for writing with O_NONBLOCK fails while it has no reader, so success
            // means that an open for reading was there. The first try comes after 100 rounds of 20
            // ms, about 2 seconds.
            if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
                freed = true;
                ::close(fd);
            }
        }
    });
    for (const char* name : {"pipe.ts", "."}) {
        auto opened = MediaFile::open(dir.path() / "root" / name);
        EXPECT_FALSE(opened) << name;
        if (!opened) { EXPECT_EQ(opened.error(), "not a regular file") << name; }
        EXPECT_FALSE(MediaFile::open_beneath(dir.path() / "root", name)) << name;
        const zeri::util::Fd root_fd(::open((dir.path() / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_FALSE(MediaFile::open_entry(root_fd.get(), name)) << name;
    }
    EXPECT_TRUE(MediaFile::open(dir.path() / "root/a.ts"));
    // Must be set before the join, since the writer's loop ends on nothing else.
    done = true;
    writer.join();
    EXPECT_FALSE(freed) << "an open waited for a writer on the FIFO";
}

}  // namespace file_test
