#include "hls/scan.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_format/cache.h"
#include "file_format/ts/meta.h"
#include "file_format/ts/segment.h"
#include "support/process.h"
#include "support/ts_fixtures.h"

// Named, not anonymous: the test files are compiled in batches.
namespace scan_test {

namespace fs = std::filesystem;
namespace fx = zeri::test::ts;
namespace ts = zeri::file_format::ts;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TsScan : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string video = fx::read_file(fx::ffmpeg_ts(fx::Media::VideoAudio));
        const std::string audio = fx::read_file(fx::ffmpeg_ts(fx::Media::AudioOnly));
        for (auto name : {"a.ts", ".ts", "sub/x/y/deep.ts", "dir.ts/in.ts", "upper.TS", "b.ts.bak", "ts", "\xff.ts"})
            tmp_.write(name, video);
        tmp_.write("audio.ts", audio);
        tmp_.write("notes.txt", "x");
        fs::create_symlink(".", root() / "loop");            // back to the root
        fs::create_symlink("..", root() / "sub/x/up");       // back to sub
        fs::create_symlink("sub", root() / "alias");         // beside
        fs::create_symlink("nowhere.ts", root() / "gone.ts");  // dangling
        fs::create_symlink("a.ts", root() / "same.ts");       // a file beside
        // Out of the storage directory, to a file and to a directory, by full and by relative path.
        outside_.write("out.ts", video);
        outside_.write("dir/in.ts", video);
        const fs::path up = fs::relative(outside_.path(), root());
        fs::create_symlink(outside_.path() / "out.ts", root() / "escape.ts");
        fs::create_symlink(up / "out.ts", root() / "sub/escape_up.ts");
        fs::create_symlink(outside_.path() / "dir", root() / "escape_dir");
        fs::create_symlink(up / "dir", root() / "sub/escape_dir_up");
    }

    fs::path root() const { return tmp_.path(); }
    std::string path(std::string_view rel) const { return root().string() + "/" + std::string(rel); }
    static std::string started(const std::string& p) { return "start to make segment list for the file " + p + "\n"; }
    // What the caches hold for the file as it is now (nothing for a path that names none).
    zeri::file_format::FileIdentity identity(std::string_view rel) const {
        struct stat st{};
        if (::stat(path(rel).c_str(), &st) != 0) return {};
        return zeri::file_format::identity_of(st);
    }
    std::shared_ptr<const ts::Psi> psi(std::string_view rel) const { return ts::get_psi(path(rel), identity(rel)); }
    std::shared_ptr<const std::vector<ts::Segment>> segments(std::string_view rel) const {
        return ts::get_segments(path(rel), identity(rel));
    }
    void walk() const { zeri::hls::recursion_scan_ts_file(root().string(), {10000, 20000, 2000}); }

    fx::LogCapture log_;
    zeri::test::TempDir tmp_;
    zeri::test::TempDir outside_;
};

TEST_F(TsScan, EveryTsFileBelowTheDirectoryIsCachedUnderItsJoinedPath) {
    walk();
    for (auto rel : {"a.ts", ".ts", "sub/x/y/deep.ts", "dir.ts/in.ts"}) {
        SCOPED_TRACE(rel);
        const auto cached = psi(rel);
        ASSERT_TRUE(cached);
        struct stat st{};
        ASSERT_EQ(::stat(path(rel).c_str(), &st), 0);
        EXPECT_EQ(cached->modified_time, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
        const auto list = segments(rel);
        ASSERT_TRUE(list);
        EXPECT_FALSE(list->empty());
        EXPECT_THAT(log_.text(), testing::HasSubstr(" - INFO - zeri - end to make segment list for the file " + path(rel)));
    }
    for (auto rel : {"upper.TS", "b.ts.bak", "ts", "\xff.ts", "audio.ts", "notes.txt", "gone.ts", "loop/a.ts",
                     "sub/x/up/x/y/deep.ts", "alias/x/y/deep.ts", "same.ts"}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(psi(rel));
        EXPECT_FALSE(segments(rel));
    }
    // A file without video is opened and announced, and no more.
    const std::string text = log_.text();
    EXPECT_EQ(count(text, started(path("audio.ts"))), 1u);
    EXPECT_EQ(count(text, "end to make segment list for the file " + path("audio.ts")), 0u);
    EXPECT_EQ(count(text, "segment list for the file"), 9u);
}

// A link is never followed, least of all out of the storage directory: what lies behind it is
// neither opened nor cached, and nothing is logged of it.
TEST_F(TsScan, NoLinkIsFollowedOutOfTheStorageDirectory) {
    walk();
    for (auto rel : {"escape.ts", "sub/escape_up.ts", "escape_dir/in.ts", "sub/escape_dir_up/in.ts"}) {
        SCOPED_TRACE(rel);
        EXPECT_FALSE(psi(rel));
        EXPECT_FALSE(segments(rel));
        EXPECT_THAT(log_.text(), testing::Not(testing::HasSubstr(path(rel))));
    }
    EXPECT_THAT(log_.text(), testing::Not(testing::HasSubstr(outside_.path().string())));
    EXPECT_THAT(log_.text(), testing::Not(testing::HasSubstr("can not open media file")));
}

TEST_F(TsScan, OnlyChangedFilesAreBuiltAgain) {
    walk();
    const auto first = psi("a.ts");
    const auto first_segments = segments("a.ts");
    ASSERT_TRUE(first && first_segments);

    walk();
    EXPECT_EQ(psi("a.ts"), first);  // the same snapshot: not read again
    EXPECT_EQ(count(log_.text(), started(path("a.ts"))), 1u);
    EXPECT_EQ(count(log_.text(), started(path("audio.ts"))), 2u);  // tried on every walk

    // Touched one second later, or one nanosecond (a change within the same second): rebuilt.
    // Touched to the time it has: left alone.
    const auto cached = fs::last_write_time(path("a.ts"));
    fs::last_write_time(path("a.ts"), cached + std::chrono::seconds(1));
    fs::last_write_time(path(".ts"), fs::last_write_time(path(".ts")) + std::chrono::nanoseconds(1));
    fs::last_write_time(path("dir.ts/in.ts"), fs::last_write_time(path("dir.ts/in.ts")));
    walk();
    EXPECT_NE(psi("a.ts"), first);
    EXPECT_EQ(psi("a.ts")->modified_time, first->modified_time + 1);
    EXPECT_NE(segments("a.ts"), first_segments);
    EXPECT_EQ(count(log_.text(), started(path("a.ts"))), 2u);
    EXPECT_EQ(count(log_.text(), started(path(".ts"))), 2u);
    EXPECT_EQ(count(log_.text(), started(path("dir.ts/in.ts"))), 1u);
}

TEST_F(TsScan, DirectoriesThatCannotBeListedEndTheirWalkQuietly) {
    zeri::hls::recursion_scan_ts_file(path("missing"), {});
    zeri::hls::recursion_scan_ts_file(path("a.ts"), {});  // a file, not a directory
    EXPECT_FALSE(psi("missing/a.ts"));
    EXPECT_EQ(log_.text(), "");
}

// The caches are bounded: a file whose index they let go is not read again by the next walk
// while it is as it was (a player's request builds it), but is once it changed.
TEST_F(TsScan, AFileIndexedBeforeIsNotReadAgainWhenTheCacheLetItGo) {
    zeri::hls::IndexedFiles indexed;
    const zeri::hls::TsScanSettings settings{10000, 20000, 2000};
    zeri::hls::recursion_scan_ts_file(root().string(), settings, &indexed);
    ASSERT_TRUE(psi("a.ts"));
    EXPECT_TRUE(indexed.by_path.contains(path("a.ts")));
    EXPECT_FALSE(indexed.by_path.contains(path("audio.ts"))) << "a file that gave no index is tried again";

    zeri::file_format::MEDIA_CACHE().drop(path("a.ts"));
    zeri::hls::recursion_scan_ts_file(root().string(), settings, &indexed);
    EXPECT_FALSE(psi("a.ts"));
    EXPECT_EQ(count(log_.text(), started(path("a.ts"))), 1u);
    EXPECT_EQ(count(log_.text(), started(path("audio.ts"))), 2u);

    fs::last_write_time(path("a.ts"), fs::last_write_time(path("a.ts")) + std::chrono::seconds(1));
    zeri::hls::recursion_scan_ts_file(root().string(), settings, &indexed);
    EXPECT_TRUE(psi("a.ts"));
    EXPECT_EQ(count(log_.text(), started(path("a.ts"))), 2u);

    // A file gone is forgotten.
    fs::remove(path("a.ts"));
    zeri::hls::recursion_scan_ts_file(root().string(), settings, &indexed);
    EXPECT_FALSE(indexed.by_path.contains(path("a.ts")));
}

}  // namespace scan_test
