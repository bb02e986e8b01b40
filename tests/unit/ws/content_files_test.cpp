// The content file manager's pieces on a real directory: which entries a listing shows and how,
// its paging, the time text, and a tree removal that never follows a link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/process.h"
#include "support/scoped_tz.h"
#include "ws/content/files.h"
#include "ws/content/tree.h"

namespace content_files_test {

namespace fs = std::filesystem;
using zeri::ws::content::MediaFile;

// The listing and the tree removal take a directory descriptor, not a path. O_DIRECTORY makes the
// open fail with -1 on anything else, so callers check the result before they use it.
int open_dir(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

TEST(ContentFiles, ListingShowsDirectoriesAndFilesOnly) {
    zeri::test::TempDir d;
    const fs::path root = d.path() / "root";
    d.write("root/file.txt", "12345");
    d.write("root/.hidden", "h");
    d.write("root/.up.bin.tmp.1234.5", "w");  // a merge's work file
    d.write("root/.up.bin.tmp.x.5", "w");     // only looks like one
    d.write("root/sub/x", "x");
    // The link's target is 1 MiB, so a size read through the link could not pass for the link's
    // own size, which is a short path length.
    d.write("target.bin", std::string(1 << 20, 'b'));
    fs::create_symlink(d.path() / "target.bin", root / "link.bin");
    fs::create_symlink(d.path() / "root/sub", root / "link_dir");
    fs::create_symlink(d.path() / "missing", root / "dangling");
    // The FIFO and the socket below are neither files nor directories and must not be listed.
    // Opening a FIFO to read would also block here, as nobody writes to it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // The byte 0xff occurs in no valid UTF-8, so this name is not text that JSON could carry. The
    // expected set leaves it out.
    std::ofstream(root / std::string("bad\xff.txt")) << "n";
    // a socket
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The zero fill ends the path: memcpy below copies no terminator, and the strict size check
    // leaves at least one zero byte after the name.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (root / "sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    // It is bind that creates the directory entry, so it has to come before the listing is read.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const int fd = open_dir(root);
    ASSERT_GE(fd, 0);
    auto entries = zeri::ws::content::read_entries(fd);
    ::close(fd);
    ::close(s);

    // The order in which a directory yields its entries is not defined, so names are compared as a
    // set.
    std::set<std::string> names;
    for (const auto& e : entries) {
        names.insert(e.name);
        if (e.name == "file.txt") {
            EXPECT_FALSE(e.is_directory);
            EXPECT_EQ(e.size, 5u);
            // Nineteen characters is the length of "2024-03-05 07:08:09". Only the length is
            // checked, since the file's time is that of the test run.
            EXPECT_EQ(e.modified.size(), 19u);
        }
        if (e.name == "link.bin") {
            // A link to a file is listed with the size of the link itself, which is the length of
            // its target path.
            EXPECT_EQ(e.size, fs::read_symlink(root / "link.bin").string().size());
        }
        // A link to a directory is shown as a directory, so the kind is taken from the target.
        // Directories carry neither size nor time.
        if (e.name == "sub" || e.name == "link_dir") {
            EXPECT_TRUE(e.is_directory);
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.modified, "");
        }
    }
    // Absent are the dangling link, the FIFO, the socket, the name with the bad byte and the
    // merge's work file.
    EXPECT_EQ(names, (std::set<std::string>{"file.txt", ".hidden", ".up.bin.tmp.x.5", "sub", "link.bin", "link_dir"}));
}

TEST(ContentFiles, PagesOfTwenty) {
    // Entries are named "1" to "n", so the first name on a page tells where that page starts.
    auto list_of = [](std::size_t n) {
        std::vector<MediaFile> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(MediaFile{false, std::to_string(i + 1), 0, ""});
        return v;
    };
    struct Case {
        std::size_t n;
        std::uint16_t asked;
        std::uint64_t page, total_page;
        std::size_t first, count;  // first entry (1-based) and how many
    };
    // With 45 entries there are three pages, and page 3 starts at 41 and holds 5. Asking for 9 or
    // 65535 gives that last page. Asking for 0 gives the first page's rows but reports page 0.
    const Case cases[] = {
        {0, 1, 0, 0, 0, 0},   {0, 0, 0, 0, 0, 0},    {20, 5, 1, 1, 1, 20}, {20, 0, 0, 1, 1, 20},
        {21, 2, 2, 2, 21, 1}, {21, 5, 2, 2, 21, 1},  {45, 1, 1, 3, 1, 20}, {45, 3, 3, 3, 41, 5},
        {45, 9, 3, 3, 41, 5}, {45, 0, 0, 3, 1, 20},  {45, 65535, 3, 3, 41, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} entries, page {}", c.n, c.asked));
        auto out = zeri::ws::content::file_page(list_of(c.n), c.asked);
        std::vector<std::string> keys;
        // The JSON object keeps insertion order, so comparing a vector also pins the order of the
        // keys.
        for (const auto& kv : out) keys.emplace_back(kv.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "page", "total_page", "total_count", "relative_path", "sep",
                                                  "list"}));
        EXPECT_EQ(out.at("page").to_number<std::uint64_t>(), c.page);
        EXPECT_EQ(out.at("total_page").to_number<std::uint64_t>(), c.total_page);
        EXPECT_EQ(out.at("total_count").to_number<std::uint64_t>(), c.n);
        const auto& list = out.at("list").as_array();
        ASSERT_EQ(list.size(), c.count);
        // An empty page has no front element to look at.
        if (c.count) {
            EXPECT_EQ(std::string(list.front().at("name").as_string()), std::to_string(c.first));
        }
    }
}

TEST(ContentFiles, LocalTimeText) {
    zeri::test::ScopedTz tz("UTC0");
    EXPECT_EQ(zeri::ws::content::local_time_text(1709622489), "2024-03-05 07:08:09");
    EXPECT_EQ(zeri::ws::content::local_time_text(0), "1970-01-01 00:00:00");
    // POSIX zone strings count hours west of UTC as positive, so "CST-8" lies eight hours east:
    // 07:08:09 becomes 15:08:09.
    zeri::test::ScopedTz shanghai("CST-8");
    EXPECT_EQ(zeri::ws::content::local_time_text(1709622489), "2024-03-05 15:08:09");
}

TEST(ContentFiles, TreeRemovalNeverFollowsALink) {
    zeri::test::TempDir d;
    d.write("keep/precious.txt", "p");
    d.write("tree/a/b/c.txt", "c");
    d.write("tree/top.txt", "t");
    // Both links point out of the tree, one to a directory and one to a file. A removal that
    // followed either would destroy something under keep.
    fs::create_symlink(d.path() / "keep", d.path() / "tree/a/to_keep");
    fs::create_symlink(d.path() / "keep/precious.txt", d.path() / "tree/file_link");
    d.write("plain.txt", "x");
    fs::create_symlink(d.path() / "keep", d.path() / "dir_link");

    const int fd = open_dir(d.path());
    ASSERT_GE(fd, 0);
    // False goes with an entry that is gone afterwards. True means nothing was removed, because
    // the name is no directory or does not exist.
    EXPECT_FALSE(zeri::ws::content::remove_tree_at(fd, "tree"));
    EXPECT_TRUE(zeri::ws::content::remove_tree_at(fd, "plain.txt"));  // no directory
    EXPECT_FALSE(zeri::ws::content::remove_tree_at(fd, "dir_link"));  // the link itself goes
    EXPECT_TRUE(zeri::ws::content::remove_tree_at(fd, "nothing"));
    ::close(fd);
    EXPECT_FALSE(fs::exists(d.path() / "tree"));
    // symlink_status looks at the link itself. A plain exists would follow it, and would call a
    // leftover link gone if keep had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / "dir_link")));
    EXPECT_TRUE(fs::exists(d.path() / "plain.txt"));
    EXPECT_EQ(d.read("keep/precious.txt"), "p");
}

}  // namespace content_files_test
