// Relative paths from outside and the check that what they lead to stays below its root.
#include "util/paths.h"

#include <gtest/gtest.h>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace paths_test {

namespace fs = std::filesystem;

TEST(SafeRelativePath, SegmentsMustBeProperNames) {
    for (std::string_view ok : {"a", "a/b", "movies/2024/a.mp4", "...", "a..b", ".hidden", "a b", "x%2F"})
        EXPECT_TRUE(zeri::util::is_safe_relative_path(ok)) << ok;
    using sv = std::string_view;
    for (std::string_view bad : {sv(""), sv("/"), sv("/a"), sv("a/"), sv("a//b"), sv("."), sv(".."), sv("a/./b"), sv("a/../b"),
                                 sv("../a"), sv("a/.."), sv("a\\b"), sv("\\"), sv("a\0b", 3)})
        EXPECT_FALSE(zeri::util::is_safe_relative_path(bad)) << bad;
}

TEST(ResolveUnder, OnlyWhatLiesBelowTheRoot) {
    zeri::test::TempDir tmp;
    const fs::path& t = tmp.path();
    tmp.write("root/sub/a.ts", "x");
    tmp.write("rootx/b.ts", "x");
    tmp.write("outside.ts", "x");
    fs::create_symlink(t / "outside.ts", t / "root/out_link.ts");
    fs::create_symlink(t / "root/sub", t / "root/in_link");
    fs::create_symlink(t / "root", t / "root_link");

    const fs::path root = t / "root";
    EXPECT_EQ(zeri::util::resolve_under(root, root / "sub/a.ts").value(), fs::canonical(root / "sub/a.ts"));
    EXPECT_EQ(zeri::util::resolve_under(root, root).value(), fs::canonical(root));
    EXPECT_EQ(zeri::util::resolve_under(root, root / "in_link/a.ts").value(), fs::canonical(root / "sub/a.ts"));
    // the root named through a link of its own
    EXPECT_EQ(zeri::util::resolve_under(t / "root_link", t / "root_link/sub").value(), fs::canonical(root / "sub"));
    EXPECT_EQ(zeri::util::resolve_under(root, root / "sub/../sub/a.ts").value(), fs::canonical(root / "sub/a.ts"));

    // out through "..", a link, or a sibling whose name begins like the root
    for (const fs::path& p : {root / "../outside.ts", root / "out_link.ts", t / "rootx/b.ts", t / "outside.ts"}) {
        auto r = zeri::util::resolve_under(root, p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), "the path leads outside its root directory");
    }
    // what does not exist names the system's reason
    auto missing = zeri::util::resolve_under(root, root / "none.ts");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::generic_category()).message());
    EXPECT_FALSE(zeri::util::resolve_under(t / "no_root", t / "outside.ts"));
}

}  // namespace paths_test
