// The console's upload spool keeps its total as a running figure: its cap refuses a chunk at the
// right total after uploads, chunks sent again, merges and the sweep. Each server here has a
// spool of its own (its TMPDIR), filled up to near the cap with sparse files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/console_session.h"
#include "support/orvane_fixture.h"
#include "ws/content/spool.h"

namespace ws_upload_spool_test {

namespace fs = std::filesystem;
using zeri::test::CurlRequest;
using zeri::test::message;
using zeri::test::Orvane;
using zeri::test::OrvaneOptions;
using zeri::ws::content::kSpoolCap;

class UploadSpool : public ::testing::Test {
protected:
    fs::path spool() const { return tmp_.path() / fmt::format("orvane-upload-{}", ::getuid()); }

    // An upload left in the spool: one chunk of `bytes` bytes that take no room on the disk.
    void waiting(const std::string& key, std::uint64_t bytes) {
        fs::create_directories(spool() / key);
        fs::permissions(spool(), fs::perms::owner_all, fs::perm_options::replace);
        const int fd = ::open((spool() / key / "0").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
    }
    // Last changed two days ago: the sweep's to drop.
    void make_old(const std::string& key) {
        const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (spool() / key).c_str(), two_days_ago, 0), 0);
    }
    void start() {
        OrvaneOptions opts;
        opts.edit = [](boost::json::object& server, boost::json::object&) { zeri::test::set_console_session_key(server); };
        opts.files = {{"conf/content.json", R"([{"name":"media","path":"content"}])"}, {"content/x.txt", "x"}};
        opts.env = {{"TMPDIR", tmp_.path().string()}};
        o_.reset();
        o_ = std::make_unique<Orvane>(opts);
    }
    long chunk(const std::string& name, std::uint64_t bytes) {
        CurlRequest req{.method = "POST", .url = o_->web_url("/v1/content/file/upload"),
                        .headers = {"Cookie: id=" + zeri::test::console_session_cookie()}};
        req.form = {
            {.name = "chunk", .data = std::string(bytes, 'c'), .filename = "blob", .content_type = "application/octet-stream"},
            {.name = "chunk_index", .data = "0"},
            {.name = "total_chunks", .data = "1"},
            {.name = "file_name", .data = name},
            {.name = "dir", .data = "content"},
        };
        auto r = zeri::test::curl_perform(req);
        EXPECT_EQ(r.body, message(r.status, r.status == 200 ? "upload file success" : "upload file fail"));
        return r.status;
    }
    long merge(const std::string& name) {
        CurlRequest req{.method = "POST", .url = o_->web_url("/v1/content/file/merge"),
                        .headers = {"Cookie: id=" + zeri::test::console_session_cookie(), "Content-Type: application/json"},
                        .body = fmt::format(R"({{"file_name":"{}","dir":"content","total_chunks":1}})", name)};
        return zeri::test::curl_perform(req).status;
    }

    zeri::test::TempDir tmp_;
    std::unique_ptr<Orvane> o_;
};

TEST_F(UploadSpool, TheCapHoldsAtTheRunningTotal) {
    // at start-up an abandoned upload as large as the cap goes, a recent one stays and counts
    waiting("stale", kSpoolCap);
    make_old("stale");
    waiting("recent", kSpoolCap - 2'500'000);
    start();
    EXPECT_EQ(chunk("a.bin", 1'000'000), 200);  // the cap less 1.5 MB
    // (the server answers once its start-up is through)
    EXPECT_FALSE(fs::exists(spool() / "stale"));
    EXPECT_EQ(chunk("b.bin", 1'000'000), 200);  // less 0.5 MB
    EXPECT_EQ(chunk("c.bin", 1'000'000), 500) << "past the cap";
    // a chunk sent again takes the place of the earlier one
    EXPECT_EQ(chunk("a.bin", 100'000), 200);    // less 1.4 MB
    EXPECT_EQ(chunk("c.bin", 1'000'000), 200);  // less 0.4 MB
    EXPECT_EQ(chunk("d.bin", 1'000'000), 500);
    // a merge takes its chunks off
    EXPECT_EQ(merge("a.bin"), 200);             // less 0.5 MB
    EXPECT_EQ(chunk("d.bin", 1'000'000), 500);
    EXPECT_EQ(merge("b.bin"), 200);             // less 1.5 MB
    EXPECT_EQ(chunk("d.bin", 1'000'000), 200);  // less 0.5 MB
    // up to the cap itself, and not a byte past it; a refused chunk took nothing
    EXPECT_EQ(chunk("e.bin", 500'001), 500);
    EXPECT_EQ(chunk("e.bin", 500'000), 200);
    EXPECT_EQ(chunk("f.bin", 1), 500);

    // the sweep counts the spool anew (the one at the next start here): the recent upload has
    // grown old and goes; c, d and e (2.5 MB) stay beside a new one
    make_old("recent");
    waiting("new", kSpoolCap - 3'500'000);
    start();
    EXPECT_EQ(chunk("f.bin", 1'000'001), 500);
    EXPECT_FALSE(fs::exists(spool() / "recent"));
    EXPECT_EQ(chunk("f.bin", 1'000'000), 200);  // the cap exactly
    EXPECT_EQ(chunk("g.bin", 1), 500);
}

}  // namespace ws_upload_spool_test
