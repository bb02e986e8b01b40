// Relative paths from outside, and opening what they lead to only when it stays below its root.
#include "util/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace paths_test {

namespace fs = std::filesystem;

TEST(SafeRelativePath, SegmentsMustBeProperNames) {
    // Dots are refused only when they make up a whole segment as "." or "..", so "..." and "a..b"
    // pass. "x%2F" passes because the text is judged as it stands, with no percent-decoding.
    for (std::string_view ok : {"a", "a/b", "movies/2024/a.mp4", "...", "a..b", ".hidden", "a b", "x%2F"})
        EXPECT_TRUE(zeri::util::is_safe_relative_path(ok)) << ok;
    using sv = std::string_view;
    // The last entry gives its length because a plain literal would end at the NUL and leave "a",
    // which is a good path.
    for (std::string_view bad : {sv(""), sv("/"), sv("/a"), sv("a/"), sv("a//b"), sv("."), sv(".."), sv("a/./b"), sv("a/../b"),
                                 sv("../a"), sv("a/.."), sv("a\\b"), sv("\\"), sv("a\0b", 3)})
        EXPECT_FALSE(zeri::util::is_safe_relative_path(bad)) << bad;
}

// `path` opened below `root` as the servers do: placed by its text, then opened by the rule.
std::expected<zeri::util::Fd, int> open_under(const fs::path& root, const fs::path& path, int flags = O_PATH) {
    // A path that its text already places outside the root gets EXDEV, the code open_beneath gives
    // for one that leaves on the way, so the tests need not tell the two apart.
    const auto rel = zeri::util::relative_below(root, path);
    if (!rel) return std::unexpected(EXDEV);
    return zeri::util::open_beneath(root, *rel, flags);
}

int error_of(const std::expected<zeri::util::Fd, int>& r) { return r ? 0 : r.error(); }

// Compares device and inode, not names, so a file reached through links still counts as the same
// one. A failed open gives false.
bool is_file(const std::expected<zeri::util::Fd, int>& fd, const fs::path& p) {
    struct stat a {}, b {};
    return fd && ::fstat(fd->get(), &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(OpenBeneath, OnlyWhatLiesBelowTheRoot) {
    zeri::test::TempDir tmp;
    const fs::path& t = tmp.path();
    tmp.write("root/sub/a.ts", "x");
    tmp.write("rootx/b.ts", "x");
    tmp.write("outside.ts", "x");
    fs::create_symlink(t / "outside.ts", t / "root/out_link.ts");
    fs::create_symlink(t / "root/sub", t / "root/in_link");
    fs::create_symlink(t / "root", t / "root_link");
    fs::create_symlink("sub/a.ts", t / "root/rel_link.ts");
    fs::create_symlink("../outside.ts", t / "root/rel_out.ts");
    // From root/sub this goes up and back into sub, up to root, then through in_link, whose full
    // path leads to root/sub again, and ends at root/sub/a.ts. It never leaves the root, so it
    // must open.
    fs::create_symlink("../sub/../in_link/a.ts", t / "root/sub/back.ts");
    fs::create_symlink("loop_b", t / "root/loop_a");
    fs::create_symlink("loop_a", t / "root/loop_b");

    const fs::path root = t / "root";
    // Each pair holds the path asked for and the file or directory it must arrive at.
    const std::pair<fs::path, fs::path> below[] = {
        {root / "sub/a.ts", root / "sub/a.ts"},
        {root, root},
        // a link by full path that stays below, and one of the root's own
        {root / "in_link/a.ts", root / "sub/a.ts"},
        {root / "sub/../sub/a.ts", root / "sub/a.ts"},
        {root / "rel_link.ts", root / "sub/a.ts"},
        {root / "sub/back.ts", root / "sub/a.ts"},
    };
    for (const auto& [asked, found] : below) EXPECT_TRUE(is_file(open_under(root, asked), found)) << asked;
    // The root itself may be named through a link, as long as the path asked for begins with that
    // same name.
    EXPECT_TRUE(is_file(open_under(t / "root_link", t / "root_link/sub"), root / "sub"));
    EXPECT_TRUE(is_file(zeri::util::open_beneath(root, "sub/a.ts", O_RDONLY), root / "sub/a.ts"));

    // out through "..", a link by full path or by "..", or a sibling whose name begins like the root
    for (const fs::path& p : {root / "../outside.ts", root / "out_link.ts", root / "rel_out.ts", t / "rootx/b.ts",
                              t / "outside.ts"}) {
        auto r = open_under(root, p);
        // ASSERT, because error() may not be read from a result that holds a descriptor.
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(zeri::util::beneath_error(r.error()), "the path leads outside its root directory");
    }
    // These go straight to open_beneath, without the check by text in open_under, so the opening
    // itself has to refuse them. "sub/../../outside.ts" goes one step down and two up, which ends
    // beside the root.
    for (const char* rel : {"../outside.ts", "sub/../../outside.ts", "out_link.ts", "/etc/hostname"})
        EXPECT_EQ(error_of(zeri::util::open_beneath(root, rel, O_RDONLY)), EXDEV) << rel;
    // a link on the last step when the caller follows none, and a loop
    EXPECT_EQ(error_of(zeri::util::open_beneath(root, "rel_link.ts", O_RDONLY | O_NOFOLLOW)), ELOOP);
    EXPECT_EQ(error_of(zeri::util::open_beneath(root, "loop_a", O_RDONLY)), ELOOP);
    // what does not exist names the system's reason
    auto missing = open_under(root, root / "none.ts");
    ASSERT_FALSE(missing);
    EXPECT_EQ(zeri::util::beneath_error(missing.error()), std::error_code(ENOENT, std::generic_category()).message());
    // Neither is the root there nor does the path lie below it, so only the failure is asked for
    // and no particular code.
    EXPECT_FALSE(open_under(t / "no_root", t / "outside.ts"));
    EXPECT_EQ(error_of(zeri::util::open_beneath(root, "sub/a.ts/x", O_RDONLY)), ENOTDIR);
}

TEST(OpenBeneath, CreatesBelowOnly) {
    zeri::test::TempDir tmp;
    tmp.write("root/sub/keep", "");
    tmp.write("outside/keep", "");
    fs::create_symlink(tmp.path() / "outside", tmp.path() / "root/away");
    const fs::path root = tmp.path() / "root";
    // O_EXCL makes the call fail on an existing file, so success proves that this call created it.
    auto made = zeri::util::open_beneath(root, "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_regular_file(root / "sub/new.txt"));
    // No O_EXCL here, so the refusal can only come from the link that leads out. The check after
    // it makes sure that no file was left behind before the error came.
    EXPECT_EQ(error_of(zeri::util::open_beneath(root, "away/new.txt", O_WRONLY | O_CREAT, 0600)), EXDEV);
    EXPECT_FALSE(fs::exists(tmp.path() / "outside/new.txt"));
}

TEST(RemoveBeneath, TakesLinksAsLinks) {
    zeri::test::TempDir tmp;
    const fs::path& t = tmp.path();
    const fs::path root = t / "root";
    tmp.write("outside/dir/keep.ts", "x");
    tmp.write("outside/file.ts", "x");
    tmp.write("root/file.ts", "x");
    tmp.write("root/tree/a/b/c.ts", "x");
    tmp.write("root/tree/a/d.ts", "x");
    fs::create_directories(root / "tree/empty");
    tmp.write("root/holds_links/x.ts", "x");
    fs::create_directory_symlink(t / "outside/dir", root / "holds_links/to_dir");
    fs::create_symlink(t / "outside/file.ts", root / "holds_links/to_file");
    // Read from root/holds_links, two steps up lead to the directory beside the root, so this link
    // reaches both outside files at once.
    fs::create_symlink("../../outside", root / "holds_links/relative_out");
    fs::create_directory_symlink(t / "outside/dir", root / "dir_link");
    fs::create_symlink("nowhere", root / "dangling");
    const fs::path outside[] = {t / "outside/dir/keep.ts", t / "outside/file.ts"};

    const zeri::util::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const struct {
        const char* name;
        int error;  // 0: removed
    } cases[] = {
        {"file.ts", 0},
        {"tree", 0},
        {"holds_links", 0},  // the links inside go, what they lead to stays
        {"dir_link", 0},     // the link itself, not the directory it names
        {"dangling", 0},
        {"none", ENOENT},
        {"", EINVAL},
        {".", EINVAL},
        {"..", EINVAL},
        {"tree/a", EINVAL},
    };
    // The cases run in order on one tree. "tree" is already gone when "tree/a" is tried, yet the
    // answer must be EINVAL and not ENOENT: a name of more than one segment is refused for its
    // form, before any lookup.
    for (const auto& c : cases) {
        const auto r = zeri::util::remove_beneath(dir.get(), c.name);
        EXPECT_EQ(r ? 0 : r.error(), c.error) << c.name;
        std::error_code ec;
        // symlink_status looks at the link itself. A plain exists() follows it and would call
        // "dangling" gone even if the link were still there.
        if (c.error == 0) { EXPECT_FALSE(fs::exists(fs::symlink_status(root / c.name, ec))) << c.name; }
        for (const auto& p : outside) EXPECT_TRUE(fs::exists(p)) << c.name << ": " << p;
    }
    // The cases with error 0 name everything that was put into the root, so an entry added to the
    // set-up needs a case as well.
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace paths_test
