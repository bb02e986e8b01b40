// The console's file browser: the page arithmetic, the directory reading and the playback link.
#include "ws/vod/files.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/registry.h"
#include "core/context.h"
#include "support/md5.h"
#include "support/process.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vod_files_test {

namespace fs = std::filesystem;
using zeri::ws::vod::filter_files;
using zeri::ws::vod::make_hls_url;
using zeri::ws::vod::VideoFile;

std::vector<VideoFile> entries(std::size_t n) {
    std::vector<VideoFile> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({i % 2 == 0, fmt::format("e{}", i)});
    return out;
}

TEST(VodFilterFiles, PagesOfTwentyAsTheListingCountsThem) {
    struct Case {
        std::size_t count;
        std::uint16_t asked;
        std::uint16_t page, total_page, total_count;
        std::size_t first, listed;  // the entries listed, by index
    };
    const Case cases[] = {
        // an empty directory: nothing, whatever was asked
        {0, 0, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0, 0},
        {0, 9, 0, 0, 0, 0, 0},
        // one page: every entry, page 1 for any page from 1 on, 0 for 0
        {1, 0, 0, 1, 1, 0, 1},
        {1, 1, 1, 1, 1, 0, 1},
        {20, 1, 1, 1, 20, 0, 20},
        {20, 65535, 1, 1, 20, 0, 20},
        {20, 0, 0, 1, 20, 0, 20},
        // two pages and more
        {21, 1, 1, 2, 21, 0, 20},
        {21, 2, 2, 2, 21, 20, 1},
        {45, 1, 1, 3, 45, 0, 20},
        {45, 2, 2, 3, 45, 20, 20},
        {45, 3, 3, 3, 45, 40, 5},
        {45, 9, 3, 3, 45, 40, 5},
        {40, 2, 2, 2, 40, 20, 20},
        // page 0 of several has no slice of its own: the first is shown, the page stays 0
        {45, 0, 0, 3, 45, 0, 20},
        // the largest directory counted exactly, and a larger one held at 65535
        {65520, 3276, 3276, 3276, 65520, 65500, 20},
        {65535, 3277, 3277, 3277, 65535, 65520, 15},
        {65540, 65535, 3277, 3277, 65535, 65520, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} entries, page {}", c.count, c.asked));
        const auto msg = filter_files(entries(c.count), c.asked);
        EXPECT_EQ(msg.code, 200);
        EXPECT_EQ(msg.page, c.page);
        EXPECT_EQ(msg.total_page, c.total_page);
        EXPECT_EQ(msg.total_count, c.total_count);
        EXPECT_EQ(msg.sep, "/");
        EXPECT_EQ(msg.relative_path, "");
        ASSERT_EQ(msg.list.size(), c.listed);
        for (std::size_t i = 0; i < c.listed; ++i) {
            EXPECT_EQ(msg.list[i].name, fmt::format("e{}", c.first + i));
            EXPECT_EQ(msg.list[i].is_directory, (c.first + i) % 2 == 0);
        }
    }
}

TEST(VodReadListing, EveryEntryWithItsKindLinksFollowed) {
    zeri::test::TempDir tmp;
    const fs::path& root = tmp.path();
    tmp.write("a.mp4", "x");
    tmp.write(".hidden", "x");
    fs::create_directories(root / "sub");
    fs::create_symlink(root / "sub", root / "to_sub");
    fs::create_symlink(root / "nowhere", root / "dangling");
    fs::create_symlink(root / "a.mp4", root / "to_file");
    // a name that is not UTF-8 can not go into a JSON reply
    tmp.write("bad\xff.ts", "x");

    std::map<std::string, bool> seen;
    for (const auto& e : zeri::ws::vod::read_listing(fs::directory_iterator(root))) seen.emplace(e.name, e.is_directory);
    const std::map<std::string, bool> expected = {{"a.mp4", false},  {".hidden", false}, {"sub", true},
                                                  {"to_sub", true},  {"dangling", false}, {"to_file", false}};
    EXPECT_EQ(seen, expected);
}

TEST(VodHlsUrl, PathBelowTheApplicationAsThePartJoinsIt) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    struct Case {
        const char* dir;
        const char* file;
        const char* url;
    };
    const Case cases[] = {
        {"", "a.ts", "http://vod.host:8081/vod1/a.ts/playlist.m3u8"},
        {"/movies", "a.mp4", "http://vod.host:8081/vod1/movies/a.mp4/playlist.m3u8"},
        {"movies/2024", "a.mp4", "http://vod.host:8081/vod1/movies/2024/a.mp4/playlist.m3u8"},
        {"\\movies\\new", "a.mp4", "http://vod.host:8081/vod1/movies/new/a.mp4/playlist.m3u8"},
        {"///x", "a.mp4", "http://vod.host:8081/vod1/x/a.mp4/playlist.m3u8"},
        // only slashes: R begins with the one "/" appended after them
        {"/", "a.mp4", "http://vod.host:8081/vod1//a.mp4/playlist.m3u8"},
        // nothing is encoded, the file name is used as it is
        {"a b", "c\\d e.ts", "http://vod.host:8081/vod1/a b/c\\d e.ts/playlist.m3u8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make_hls_url("http://vod.host:8081/", "vod1", c.dir, c.file, false, "key", now), c.url) << c.dir;
}

TEST(VodHlsUrl, TokenSignsKeyAppPathAndHexExpiryAnHourAhead) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // 1700000000 + 3600 = 0x6553ff10; the digest computed apart from our code (Python's hashlib)
    EXPECT_EQ(make_hls_url("http://h:1/", "vod1", "/movies", "a.mp4", true, "sekret", now),
              "http://h:1/vod1/movies/a.mp4/playlist.m3u8"
              "?dararSecurityToken=f5f4d58dc6b6c8ae43bc3dbb26c6826b&dararExpiredTime=6553ff10");

    struct Case {
        const char* dir;
        const char* file;
        const char* rel;
        const char* key;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"", "a.ts", "a.ts", "k", 0},                 // E = e10, no leading zeros
        {"\\x\\y", "b.mp4", "x/y/b.mp4", "", 1},      // an empty key is mixed in as nothing
        {"/", "c.ts", "/c.ts", "k2", 4102444800},     // 2100: E beyond 32 bits
        {"d", "e.ts", "d/e.ts", "K", 1699999999},
    };
    for (const auto& c : cases) {
        const std::string expiry = fmt::format("{:x}", c.seconds + 3600);
        const std::string token = zeri::test::md5_hex(std::string(c.key) + "app" + c.rel + expiry);
        EXPECT_EQ(make_hls_url("http://h:1/", "app", c.dir, c.file, true, c.key,
                               std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds))),
                  fmt::format("http://h:1/app/{}/playlist.m3u8?dararSecurityToken={}&dararExpiredTime={}", c.rel, token,
                              expiry))
            << c.dir;
    }
    // the clock's own now by default: an hour ahead of the current Unix time, give or take a second
    const auto url = make_hls_url("http://h:1/", "app", "", "a.ts", true, "k");
    const auto expiry = std::stoll(url.substr(url.rfind('=') + 1), nullptr, 16);
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(expiry - (unix_now + 3600)), 1);
}

// The link is made from the address start-up put into the request's context; without one (a
// context that never had it) there is no link.
TEST(VodDetail, TheLinkComesFromTheContextsAddress) {
    zeri::test::TempDir tmp;
    tmp.write("a.ts", "x");
    zeri::common::VOD_APP_CONF_LIST().insert("vod_link",
                                             {{"app_type", "vod"}, {"storage_dir", tmp.path().string()}});
    const auto detail = [](const zeri::core::Context& context) {
        zeri::net::Request req;
        req.context = &context;
        req.method = zeri::net::POST;
        req.params["app_name"] = "vod_link";
        req.headers.set("Content-Type", "application/json");
        req.body = R"({"dir":"","file":"a.ts"})";
        boost::asio::io_context io;
        auto reply = boost::asio::co_spawn(io, zeri::ws::vod::detail(req), boost::asio::use_future);
        io.run();
        return reply.get();
    };
    const auto without = detail(zeri::core::default_context());
    EXPECT_EQ(without.status, 500u);
    EXPECT_EQ(without.body, R"({"code":500,"message":"internal error!"})");
    const zeri::core::Context with{.streaming_http_base_url = "http://127.0.0.1:8083/"};
    const auto linked = detail(with);
    EXPECT_EQ(linked.status, 200u);
    EXPECT_NE(linked.body.find(R"("url":"http://127.0.0.1:8083/vod_link/a.ts/playlist.m3u8")"), std::string::npos)
        << linked.body;
    zeri::common::VOD_APP_CONF_LIST().remove("vod_link");
}

}  // namespace vod_files_test
