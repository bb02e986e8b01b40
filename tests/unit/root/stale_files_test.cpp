#include "root/stale_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace stale_files_test {

namespace fs = std::filesystem;

TEST(StaleTempFiles, GoWithTheirDirectoriesWhileThoseOfARunningProcessStay) {
    zeri::test::TempDir tmp;
    const auto conf = tmp.path() / "conf";
    const long dead = zeri::test::dead_pid();
    const long ours = ::getpid();    // the start-up's own id: nothing of this run exists yet
    const long other = ::getppid();  // still running
    const auto name = [](std::string_view file, long pid) { return fmt::format(".{}.tmp.{}.1", file, pid); };
    const std::vector<fs::path> gone = {
        fs::path("a") / name("application.json", dead),
        fs::path("a/source") / name("s.stream", ours),
        fs::path("a/keys/deep/er") / name("f.ts.key", dead),
        name("b", dead),  // a whole staged application
    };
    const std::vector<fs::path> stay = {
        fs::path("a") / name("application.json", other),
        "a/application.json",
        "a/source/s.stream",
        "a/source/.s.stream.tmp.one.1",
    };
    const fs::path rel_conf = "conf";
    for (const auto& p : gone) tmp.write(rel_conf / p, "x");
    fs::remove(conf / gone.back());
    tmp.write(rel_conf / gone.back() / "application.json", "{}");
    for (const auto& p : stay) tmp.write(rel_conf / p, "x");
    // a link is not followed: what it points to is not ours to clear
    tmp.write(fs::path("outside") / name("x", dead), "keep");
    fs::create_directory_symlink(tmp.path() / "outside", conf / "a/link");

    zeri::root::remove_stale_temp_files(conf);
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(conf / p)) << p;
    for (const auto& p : stay) EXPECT_TRUE(fs::exists(conf / p)) << p;
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / name("x", dead)));

    // no conf/ at all is nothing to do
    zeri::root::remove_stale_temp_files(tmp.path() / "missing");
}

}  // namespace stale_files_test
