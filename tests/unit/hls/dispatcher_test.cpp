// Path classification of the video-on-demand server, checked against the regular expressions it
// stands for, and the address, path and log helpers of its handlers.
#include "hls/dispatcher.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "hls/address.h"
#include "hls/masks.h"
#include "hls/names.h"
#include "support/process.h"
#include "util/paths.h"

// Named, not anonymous: the test files are compiled in batches.
namespace dispatcher_test {

using zeri::hls::PathKind;
namespace hls = zeri::hls;

// The end of the path decides the kind, not what comes earlier: `/x/playlist.m3u8/media_1.ts` is a
// Segment and `/x/media_1.ts/playlist.m3u8` a Playlist.
TEST(VodDispatch, ClassifiesThePatternsInOrder) {
    // A recorded name is exactly five digit groups starting right after the slash, so four groups,
    // six groups or a `media_` in front give None. A word character must stand directly before
    // that slash, which is why `/playlist.m3u8` is None while `a/playlist.m3u8`, without a leading
    // slash, is a Playlist.
    const std::pair<const char*, PathKind> cases[] = {
        {"/vod/a.mp4/playlist.m3u8", PathKind::Playlist},
        {"/vod/a.mp4/media_3.ts", PathKind::Segment},
        {"/darar_nvr/live/cam1/20240101_101010_000/20240101_1010/101010_000_101020_000.ts", PathKind::None},
        {"/darar_nvr/live/rec/12_0_13_0_1.ts", PathKind::RecordedSegment},
        {"/playlist.m3u8", PathKind::None},
        {"/vod/a.mp4/index.m3u8", PathKind::None},
        {"/vod/a.mp4/media_3xts", PathKind::Segment},        // the dot is a wildcard
        {"/vod/a.mp4/playlistXm3u8", PathKind::Playlist},
        {"/vod/a.mp4/media_123ts", PathKind::Segment},       // the wildcard takes the last digit
        {"/vod/a.mp4/media_3ts", PathKind::None},            // ... but one digit must stay
        {"/vod/a.mp4/media_.ts", PathKind::None},
        {"/vod/a-/media_3.ts", PathKind::None},              // no word character before the slash
        {"/vod/a_/media_3.ts", PathKind::Segment},
        {"/x/1_2_3_4_5.ts", PathKind::RecordedSegment},
        {"/x/1_2_3_4.ts", PathKind::None},
        {"/x/1_2_3_4_5_6.ts", PathKind::None},
        {"/x/media_1_2_3_4_5.ts", PathKind::None},
        {"/x/playlist.m3u8/media_1.ts", PathKind::Segment},
        {"/x/media_1.ts/playlist.m3u8", PathKind::Playlist},
        {"", PathKind::None},
        {"/", PathKind::None},
        {"a/playlist.m3u8", PathKind::Playlist},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(hls::classify(path), kind) << path;
}

// The matcher is a hand-written form of three ECMAScript patterns searched in the path; random
// paths from a small alphabet must be classified as the patterns classify them.
TEST(VodDispatch, AgreesWithTheRegularExpressions) {
    // The patterns are searched, not matched whole, so only the `$` ties them to the end, and
    // `\w+` asks for no more than one word character before the slash. The unescaped dot before
    // `ts` and `m3u8` takes nearly any character.
    const std::regex segment(R"(\w+/media_\d+.ts$)"), recorded(R"(\w+/\d+_\d+_\d+_\d+_\d+.ts$)"),
        playlist(R"(\w+/playlist.m3u8$)");
    // Whole endings are mixed with fragments that nearly form one. For example `a`, `/1_2_3_4_5`,
    // `22`, `ts` join to `a/1_2_3_4_522ts`, a RecordedSegment because the dot takes the last 2;
    // without the `22` it is None.
    const std::string pieces[] = {"/", "a", "_", "-", "1", "22", ".", "x", "media_", "playlist", "m3u8", "ts",
                                  ".ts", "_3", "/media_7.ts", "/1_2_3_4_5", "/playlist.m3u8", "%2F", "\\"};
    // The fixed seed yields the same 20000 paths on every run, so a mismatch can be reproduced.
    std::mt19937 rng(15);
    for (int i = 0; i < 20000; ++i) {
        std::string path;
        // One to eight pieces; the empty path is left to the table above.
        const int n = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) path += pieces[rng() % std::size(pieces)];
        PathKind expected = PathKind::None;
        // The first pattern found decides, in the order segment, recorded, playlist; with none
        // found the kind stays None.
        if (std::regex_search(path, segment)) expected = PathKind::Segment;
        else if (std::regex_search(path, recorded)) expected = PathKind::RecordedSegment;
        else if (std::regex_search(path, playlist)) expected = PathKind::Playlist;
        // Stops at the first disagreement, since one wrong rule could otherwise report thousands
        // of paths.
        ASSERT_EQ(hls::classify(path), expected) << path;
    }
}

// A white list with entries decides alone; only when it is empty does the black list refuse
// addresses, and with both empty everyone passes.
TEST(VodAccess, AddressRule) {
    struct Case {
        const char* white;
        const char* black;
        const char* addr;
        bool pass;
    };
    const Case cases[] = {
        {"10.0.0.1,192.168.1.*", "192.168.1.9", "192.168.1.9", true},  // the white list decides alone
        {"10.0.0.1,192.168.1.*", "192.168.1.9", "10.0.0.2", false},
        {"", "192.168.*.5", "192.168.7.5", false},
        {"", "192.168.*.5", "192.168.7.6", true},
        {"192.168.*.*", "", "192.168.1.1", false},  // two stars never match
        {"10.0.0.1, 10.0.0.2", "", "10.0.0.2", false},  // the blank is part of the entry
        {"10.0.0.1, 10.0.0.2", "", "10.0.0.1", true},
        {"10.*.0.1", "", "10.9.0.1", true},
        {"1.2.3.*", "", "::1", false},  // too few parts for the star
        {"1.2.3.*", "", "1.2.3", false},
        {"*.2.3.4", "", "1.2.3.4.5", false},
        {"", "", "anything", true},
        {"a,,b", "", "", true},  // an empty entry equals an empty address
        {"", "1.2.3.4", "1.2.3.4", false},
    };
    for (const auto& c : cases) {
        // Both lists pass through split_list first, so a row checks the splitting together with
        // the matching.
        EXPECT_EQ(hls::check_remote_ip(c.addr, hls::split_list(std::string(c.white)), hls::split_list(std::string(c.black))),
                  c.pass)
            << c.white << " | " << c.black << " | " << c.addr;
    }
    // No setting and an empty setting must both give no entries. A single empty entry would make
    // the white list count as filled and refuse every address that is not empty.
    EXPECT_TRUE(hls::split_list(std::nullopt).empty());
    EXPECT_TRUE(hls::split_list(std::string()).empty());
    EXPECT_EQ(hls::split_list(std::string(" a,,b ")), (std::vector<std::string>{" a", "", "b "}));
}

// In these rows a forwarding header counts when the peer is a loopback address or equals the
// engine's host; otherwise the peer's own address is the result.
TEST(VodAccess, ForwardedAddressOnlyFromTrustedProxies) {
    struct Case {
        const char* peer;
        const char* forwarded;  // Forwarded header, "" for none
        const char* xff;        // X-Forwarded-For, "" for none
        const char* engine;
        const char* client;
    };
    // The first address of a header wins, and Forwarded goes before X-Forwarded-For. A Forwarded
    // header without `for=` falls through to the other header, and a value that is no address
    // falls back to the peer. Quotes, brackets and port are stripped: `"[2001:db8::2]:4711"`
    // becomes `2001:db8::2`.
    const Case cases[] = {
        {"127.0.0.1", "", "10.0.0.7", "", "10.0.0.7"},
        {"127.0.0.1", "", "127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.5", "", "10.0.0.7, 10.0.0.8", "", "10.0.0.7"},
        {"::1", "", "2001:db8::1", "", "2001:db8::1"},
        {"10.1.1.1", "", "10.0.0.7", "", "10.1.1.1"},          // an untrusted peer speaks for itself
        {"10.1.1.1", "", "10.0.0.7", "10.1.1.1", "10.0.0.7"},  // ... unless it is the engine's host
        {"10.1.1.2", "", "10.0.0.7", "10.1.1.1", "10.1.1.2"},
        {"127.0.0.1", "for=10.0.0.9;proto=http, for=10.0.0.10", "10.0.0.7", "", "10.0.0.9"},
        {"127.0.0.1", "for=\"10.0.0.9:4711\"", "", "", "10.0.0.9"},
        {"127.0.0.1", "For=\"[2001:db8::2]:4711\"", "", "", "2001:db8::2"},
        {"127.0.0.1", "proto=http", "10.0.0.7", "", "10.0.0.7"},
        {"127.0.0.1", "", "not-an-address", "", "127.0.0.1"},
        {"127.0.0.1", "", "", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        zeri::net::Request req;
        req.remote_addr = c.peer;
        // An empty column leaves the header out altogether, which is a different case from a
        // header with an empty value.
        if (*c.forwarded) req.headers.add("Forwarded", c.forwarded);
        if (*c.xff) req.headers.add("X-Forwarded-For", c.xff);
        EXPECT_EQ(hls::client_address(req, c.engine), c.client) << c.peer << " " << c.forwarded << " " << c.xff;
    }
    // The host is compared with a bare peer address, so port and brackets have to go. An empty URL
    // gives an empty host, the value most rows above pass as engine.
    EXPECT_EQ(hls::engine_host_of("http://10.1.1.1:8000/"), "10.1.1.1");
    EXPECT_EQ(hls::engine_host_of("http://[::1]:8000/"), "::1");
    EXPECT_EQ(hls::engine_host_of(""), "");
}

TEST(VodPaths, PartsAndRoots) {
    // Only the exact names `.` and `..` are refused for their dots, so `...` and `.a` pass.
    // `%2e%2e` passes too, because a part is judged as it stands, without percent-decoding.
    for (const char* bad : {"", ".", "..", "a\\b", "\\"}) EXPECT_FALSE(hls::is_safe_part(bad)) << bad;
    // The explicit length keeps the zero byte in the view; built from the literal alone it would
    // end after `a` and pass.
    EXPECT_FALSE(hls::is_safe_part(std::string_view("a\0b", 3)));
    for (const char* good : {"a", "...", ".a", "%2e%2e", "a b"}) EXPECT_TRUE(hls::is_safe_part(good)) << good;

    zeri::test::TempDir tmp;
    namespace fs = std::filesystem;
    tmp.write("root/a/b.ts", "x");
    tmp.write("outside.ts", "y");
    // Three links: one from inside the root to a file outside, one to a file inside, and one that
    // stands for the root itself.
    fs::create_symlink(tmp.path() / "outside.ts", tmp.path() / "root/link.ts");
    fs::create_symlink(tmp.path() / "root/a/b.ts", tmp.path() / "root/inner.ts");
    fs::create_symlink(tmp.path() / "root", tmp.path() / "rootlink");
    const auto root = tmp.path() / "root";
    // True only if the path can be expressed relative to the root and the file then opens beneath
    // it. The `&&` keeps an empty `rel` from being dereferenced.
    auto under = [](const fs::path& r, const fs::path& p) {
        const auto rel = zeri::util::relative_below(r, p);
        return rel && zeri::util::open_beneath(r, *rel, O_RDONLY).has_value();
    };
    EXPECT_TRUE(under(root, root / "a/b.ts"));
    // A link is not refused for being a link; where it leads decides.
    EXPECT_TRUE(under(root, root / "inner.ts"));
    EXPECT_FALSE(under(root, root / "link.ts"));
    EXPECT_FALSE(under(root, root / "../outside.ts"));
    // False also means that the file does not exist, not just that the path leaves the root.
    EXPECT_FALSE(under(root, root / "missing.ts"));
    // The root may itself be reached through a link; only what lies below it is confined.
    EXPECT_TRUE(under(tmp.path() / "rootlink", tmp.path() / "rootlink/a/b.ts"));
    // A sibling whose name begins with the root's is not below it.
    tmp.write("root2/c.ts", "z");
    EXPECT_FALSE(under(root, tmp.path() / "root2/c.ts"));
    // An empty root has nothing below it and must not act as the file system's root.
    EXPECT_FALSE(under("", "/etc/hostname"));
}

// The result is what follows `/darar_nvr/live/cam1/`, and it must not be empty. The closing slash
// belongs to the prefix, which keeps `cam10/x` from counting as a file of `cam1`.
TEST(VodPaths, RecordedFileBelowItsStream) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"/darar_nvr/live/cam1/d1/d2/1_2_3_4_5.ts", "d1/d2/1_2_3_4_5.ts"},
        {"/darar_nvr/live/cam1/x", "x"},
        {"/darar_nvr/live/cam1/", std::nullopt},
        {"/darar_nvr/live/cam1", std::nullopt},  // the path is the prefix itself
        {"/darar_nvr/live/cam", std::nullopt},
        {"/darar_nvr/live/cam10/x", std::nullopt},
        {"/darar_nvr/live", std::nullopt},
        {"/darar_nvr/", std::nullopt},
        {"", std::nullopt},
        {"/other/live/cam1/x", std::nullopt},
    };
    for (const auto& [path, file] : cases) EXPECT_EQ(hls::recorded_file_of(path, "live", "cam1"), file) << path;
}

// A sid keeps its first four characters so that log lines can be told apart, while tokens and keys
// are hidden whole. Other parameters, such as the expiry time, stay readable.
TEST(VodLogs, SecretsMasked) {
    EXPECT_EQ(hls::masked("/vod/a.ts/media_1.ts?sid=AbCdEfGhIjKlMnOpQrStUv&x=1"), "/vod/a.ts/media_1.ts?sid=AbCd******&x=1");
    EXPECT_EQ(hls::masked("/vod/a.ts/playlist.m3u8?dararExpiredTime=65&dararSecurityToken=abcdef"),
              "/vod/a.ts/playlist.m3u8?dararExpiredTime=65&dararSecurityToken=******");
    EXPECT_EQ(hls::masked("/vod/a.ts/playlist.m3u8"), "/vod/a.ts/playlist.m3u8");
    // `plain` has no value and passes unchanged, and masking goes on after the first hit.
    EXPECT_EQ(hls::masked("/p?token=1&key=2&plain"), "/p?token=******&key=******&plain");
    // Six stars are appended whatever the length, so their number tells nothing about the sid.
    EXPECT_EQ(hls::masked_sid("ab"), "ab******");
}

}  // namespace dispatcher_test
