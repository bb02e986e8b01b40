#include "startup/stale_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace stale_files_test {

namespace fs = std::filesystem;

// Another process of our program that runs until the end of the scope: a fork of this one.
class RunningTwin {
public:
    RunningTwin() {
        if (::pipe(fds_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char c;
            ::close(fds_[1]);
            while (::read(fds_[0], &c, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(fds_[0]);
    }
    ~RunningTwin() {
        ::close(fds_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    RunningTwin(const RunningTwin&) = delete;
    RunningTwin& operator=(const RunningTwin&) = delete;
    long pid() const { return pid_; }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

std::string name(std::string_view file, long pid) { return fmt::format(".{}.tmp.{}.1", file, pid); }

TEST(StaleTempFiles, GoWithTheirDirectoriesWhileThoseOfARunningProcessStay) {
    zeri::test::TempDir tmp;
    const auto conf = tmp.path() / "conf";
    RunningTwin twin;
    ASSERT_GT(twin.pid(), 0);
    const long dead = zeri::test::dead_pid();
    const long ours = ::getpid();    // the start-up's own id: nothing of this run exists yet
    const long other = twin.pid();    // still running
    const long reused = ::getppid();  // running, but another program: the id was taken over
    const std::vector<fs::path> gone = {
        fs::path("a") / name("application.json", dead),
        fs::path("a/source") / name("s.stream", ours),
        fs::path("a/keys/deep/er") / name("f.ts.key", dead),
        fs::path("a/source") / name("r.stream", reused),
        fs::path("a/source") / name("t.stream", 4294967295),  // past any process id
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

    zeri::startup::remove_stale_temp_files(conf);
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(conf / p)) << p;
    for (const auto& p : stay) EXPECT_TRUE(fs::exists(conf / p)) << p;
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / name("x", dead)));

    // no conf/ at all is nothing to do
    zeri::startup::remove_stale_temp_files(tmp.path() / "missing");
}

// Work files of merges below a content node, of conversions beside their outputs, of
// synchronisations below a stream's sync directory: regular files only, and in the stream
// directories nothing deeper but that.
TEST(StaleWorkFiles, GoWhereMergesAndConversionsWriteThem) {
    zeri::test::TempDir tmp;
    RunningTwin twin;
    ASSERT_GT(twin.pid(), 0);
    const long dead = zeri::test::dead_pid();
    struct Case {
        fs::path rel;
        bool gone;
    };
    const Case cases[] = {
        {fs::path("node") / name("up.bin", dead), true},
        {fs::path("node/a/b") / name("up.bin", ::getppid()), true},
        {fs::path("node") / name("up.bin", twin.pid()), false},
        {fs::path("node") / name("dir", dead) / "inside", false},  // a directory is no work file
        {"node/up.bin", false},
        {fs::path("rec/live/cam") / name("k.mp4", dead), true},
        {fs::path("rec/live/cam") / name("k.mp4", twin.pid()), false},
        {fs::path("rec/live/cam/20240615_100000_000") / name("k.mp4", dead), false},  // deeper
        {fs::path("rec/live") / name("k.mp4", dead), false},  // not in a stream directory
        {fs::path("rec/other/cam") / name("k.mp4", dead), false},  // another application's
        {"rec/live/cam/k.mp4", false},
        // staging files of synchronisations, anywhere below the stream's sync directory
        {fs::path("rec/live/cam/sync/127.0.0.1/20240615_100000_000/20240615_1000") / name("100000_000_100000_999.ts", dead), true},
        {fs::path("rec/live/cam/sync") / name("s.ts", dead), true},
        {fs::path("rec/live/cam/sync/127.0.0.1/20240615_100000_000/20240615_1000") / name("s.ts", twin.pid()), false},
        {"rec/live/cam/sync/127.0.0.1/20240615_100000_000/20240615_1000/100000_000_100000_999.ts", false},
        {fs::path("rec/live/cam/removed/20240615_100000_000/20240615_1000") / name("s.ts", dead), false},
        {fs::path("rec/live/cam/20240615_100000_000/sync") / name("s.ts", dead), false},
    };
    for (const auto& c : cases) tmp.write(c.rel, "x");
    // a link is not followed below a node, and is no work file itself
    tmp.write(fs::path("outside") / name("x", dead), "keep");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "node/link");
    fs::create_symlink(tmp.path() / "outside" / name("x", dead), tmp.path() / "rec/live/cam" / name("l.mp4", dead));
    // nor is a sync directory that is a link, or a link below one
    fs::create_directories(tmp.path() / "rec/live/linked");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "rec/live/linked/sync");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "rec/live/cam/sync/127.0.0.1/link");

    zeri::startup::remove_stale_work_files(tmp.path() / "node");
    zeri::startup::remove_stale_stream_work_files(tmp.path() / "rec/live");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path() / c.rel), !c.gone) << c.rel;
    EXPECT_TRUE(fs::exists(tmp.path() / "outside" / name("x", dead)));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "rec/live/cam" / name("l.mp4", dead)));

    zeri::startup::remove_stale_work_files(tmp.path() / "missing");
    zeri::startup::remove_stale_stream_work_files(tmp.path() / "missing");
}

}  // namespace stale_files_test
