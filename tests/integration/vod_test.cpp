// The video-on-demand server of the real binary: playlists and segments of TS and MP4 files made
// by ffmpeg, read back by ffprobe, ffmpeg and openssl; access rules, sessions, paths, recordings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "common/vod_session.h"
#include "support/mp4_boxes.h"
#include "support/mp4_fixtures.h"
#include "support/curl.h"
#include "support/fake_engine.h"
#include "support/md5.h"
#include "support/orvane_fixture.h"
#include "support/process.h"
#include "support/scoped_tz.h"
#include "util/utf8.h"

// Named, not anonymous: the test files are compiled in batches.
namespace vod_test {

namespace fs = std::filesystem;
using zeri::test::CurlRequest;
using zeri::test::CurlResponse;
using zeri::test::run_command;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The media files, made once per test process.
struct Media {
    zeri::test::TempDir dir;
    zeri::test::TempDir outside;  // what symbolic links below the storage must not reach
    bool ok = false;
    std::string error;

    Media() {
        const std::vector<std::string> common = {
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
            "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3", "-pix_fmt", "yuv420p",
            // noise: a few thousand packets a second, so the TS cutter's jumps of a thousand
            // packets land inside the file
            "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-qp", "12", "-g", "25",
            "-c:a", "aac", "-ac", "1", "-b:a", "32k"};
        auto ts = common, mp4 = common;
        ts.insert(ts.end(), {"-bf", "0", "-f", "mpegts", (dir.path() / "a.ts").string()});
        mp4.insert(mp4.end(), {"-bf", "2", (dir.path() / "a.mp4").string()});
        for (const auto& cmd : {ts, mp4}) {
            auto r = run_command(cmd);
            if (r.status != 0) {
                error = r.err;
                return;
            }
        }
        {
            // An MP4 whose sync-sample table has no entries: nothing to cut.
            namespace box = zeri::test::mp4;
            auto track = box::simple_track("vide", 50, 5, 100, 1000, 512, 0);
            track.stss.emplace();
            std::ofstream(dir.path() / "nosync.mp4", std::ios::binary)
                << box::mp4_file(box::moov({box::trak(track)}), std::string(5000, 'x'));
        }
        // MP3 in place of AAC; HEVC, which the reader does not take; a million one-byte samples
        // that it does not index.
        fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::Mp3), dir.path() / "mp3.mp4");
        fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::Hevc), dir.path() / "hevc.mp4");
        fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::OneByteAudio), dir.path() / "one_byte_audio.mp4");
        fs::create_directories(dir.path() / "sub");
        fs::copy_file(dir.path() / "a.ts", dir.path() / "sub/b.ts");
        fs::copy_file(dir.path() / "a.ts", dir.path() / "bad.ts");
        fs::copy_file(dir.path() / "a.ts", dir.path() / "esc.ts");
        outside.write("secret.ts", file_bytes(dir.path() / "a.ts"));
        fs::create_symlink(outside.path() / "secret.ts", dir.path() / "escape.ts");
        ok = true;
    }
    std::string storage() const { return dir.path().string(); }
};

const Media& media() {
    static Media m;
    return m;
}

std::string vod_doc(const std::string& storage, const std::string& security = "{}", const std::string& hls = "{}") {
    // Small first jumps: the files are seconds long.
    return fmt::format(R"({{"app_type":"vod","created":"20240101","storage_dir":"{}","hls":{},"security":{},)"
                       R"("ts":{{"skip_packet_pace":20}}}})",
                       storage, hls, security);
}

struct Server {
    zeri::test::FakeEngine backend;  // key URIs and user callbacks
    std::unique_ptr<zeri::test::Orvane> orvane;

    Server() {
        backend.on("GET", "/key", zeri::test::FakeReply{.status = 200,
                                                       .body = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
                                                       .content_type = "application/octet-stream"});
        backend.on("POST", "/refuse", zeri::test::FakeReply{.status = 401, .body = "no"});
        backend.on("POST", "/slow", zeri::test::FakeReply{.status = 200, .body = "late", .delay = std::chrono::milliseconds(3600)});
        backend.on("POST", "/ok", zeri::test::FakeReply{.status = 204, .body = ""});
        const std::string s = media().storage();
        const std::string seg = R"({"segment_duration":1000,"cross_domain":false,"cdn_origin":false,"version":3})";
        auto cb = [&](const std::string& url) { return fmt::format(R"({{"callback_url":"{}"}})", url); };
        const std::string key_doc = fmt::format(R"({{"url":"{}/key","key":"{}"}})", backend.base_url(), kKeyHex);
        std::vector<std::pair<std::string, std::string>> files = {
            {"conf/vod/application.json", vod_doc(s, "{}", seg)},
            {"conf/vodk/application.json", vod_doc(s, "{}", seg)},
            {"conf/vodk/keys/a.ts.key", key_doc},
            {"conf/vodk/keys/a.mp4.key", key_doc},
            {"conf/vodk/keys/bad.ts.key", R"({"url":"x","key":)"},
            {"conf/vodk/keys/sub/b.ts.key", R"({"url":"x","key":"0011223344556677889900aabbccddzz"})"},
            {"conf/vodw/application.json", vod_doc(s, R"({"ip_white_list":"10.0.0.1,192.168.1.*","ip_black_list":"192.168.1.9"})", seg)},
            {"conf/vodb/application.json", vod_doc(s, R"({"ip_black_list":"192.168.*.5"})", seg)},
            {"conf/vodt/application.json", vod_doc(s, R"({"token_protect":true,"shared_key":"s3cret"})", seg)},
            {"conf/vodtn/application.json", vod_doc(s, R"({"token_protect":true,"shared_key":""})", seg)},
            {"conf/vodcb401/application.json", vod_doc(s, cb(backend.base_url() + "/refuse"), seg)},
            {"conf/vodcbslow/application.json", vod_doc(s, cb(backend.base_url() + "/slow"), seg)},
            {"conf/vodcbdown/application.json", vod_doc(s, cb(fmt::format("http://127.0.0.1:{}/x", zeri::test::free_tcp_port())), seg)},
            {"conf/vodcbok/application.json", vod_doc(s, cb(backend.base_url() + "/ok"), seg)},
            {"conf/vodcdn/application.json",
             vod_doc(s, "{}", R"({"segment_duration":1000,"cross_domain":false,"cdn_origin":true,"version":3})")},
            {"conf/vodcdn/keys/a.ts.key", key_doc},
            {"conf/live/application.json",
             R"({"app_type":"live","source_type":"RTMP_PUSH","record":{"path":"nvr"},"playback":{"security":{"black_ip_list":"10.9.9.9"}}})"},
            {"nvr/live/cam1/20240115_103000_000/20240115_1030/103000_000_103010_000_0.ts", "first recorded segment"},
            {"nvr/live/cam1/20240115_103000_000/20240115_1030/103010_000_103020_500_1.ts", "second recorded segment"},
        };
        orvane = std::make_unique<zeri::test::Orvane>(zeri::test::OrvaneOptions{.templates = false, .edit = {}, .files = files});
        // The key document that leads out of its directory, and the recordings of a live stream.
        fs::create_symlink(media().outside.path() / "secret.ts", orvane->dir() / "conf/vodk/keys/esc.ts.key");
        fs::create_directories(orvane->dir() / "nvr/live/cam1/20240116_103000_000/20240116_1030");
        fs::create_symlink(media().outside.path() / "secret.ts",
                           orvane->dir() / "nvr/live/cam1/20240116_103000_000/20240116_1030/103000_000_103010_000_0.ts");
    }
};

Server& server() {
    static Server s;
    return s;
}

class Vod : public ::testing::Test {
protected:
    void SetUp() override {
        if (!media().ok) GTEST_SKIP() << "ffmpeg could not make the fixtures: " << media().error;
        server();
    }
};

CurlResponse get(const std::string& path, std::vector<std::string> headers = {}, std::string method = "GET") {
    CurlRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", server().orvane->vod_port(), path);
    req.headers = std::move(headers);
    return zeri::test::curl_perform(req);
}

CurlResponse from(const std::string& path, const std::string& addr) { return get(path, {"X-Forwarded-For: " + addr}); }

// The segment lines of a playlist.
std::vector<std::string> segment_urls(const std::string& playlist) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < playlist.size()) {
        auto end = playlist.find("\r\n", at);
        if (end == std::string::npos) end = playlist.size();
        const auto line = playlist.substr(at, end - at);
        if (!line.empty() && line[0] != '#') out.push_back(line);
        at = end + 2;
    }
    return out;
}

std::string sid_of(const std::string& playlist) {
    const auto at = playlist.find("?sid=");
    if (at == std::string::npos) return {};
    return playlist.substr(at + 5, playlist.find("\r\n", at) - at - 5);
}

bool logged(const std::string& text) {
    return zeri::test::eventually([&] { return server().orvane->read("logs/zeri-access.log").find(text) != std::string::npos; });
}

std::string temp_file(const std::string& name, const std::string& bytes) {
    const auto p = server().orvane->dir() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

// The codec names ffprobe sees in a file, one a line.
std::string codecs(const std::string& path) {
    return run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}).out;
}

// openssl's own decryption of a segment with the test key and the IV of segment N.
zeri::test::CommandResult decrypt_with_openssl(const std::string& path, std::size_t n) {
    return run_command({"openssl", "enc", "-d", "-aes-128-cbc", "-K", kKeyHex, "-iv", fmt::format("{:032x}", n), "-in", path});
}

// ---- dispatch and replies ----

TEST_F(Vod, ReplyHeadersForEveryMethodAndNoneOnFailures) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept-Ranges", "bytes"},
        {"Connection", "Keep-Alive"},
        {"Access-Control-Expose-Headers", "Date, Server, Content-Type, Content-Length"},
        {"Cache-Control", "no-cache"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "OPTIONS, GET, POST, HEAD"},
        {"Access-Control-Allow-Headers", "Content-Type, User-Agent, If-Modified-Since, Cache-Control, Range"},
        {"Content-Type", "application/vnd.apple.mpegurl"},
    };
    for (const char* method : {"GET", "HEAD", "POST", "OPTIONS"}) {
        SCOPED_TRACE(method);
        auto r = get("/vod/a.ts/playlist.m3u8", {"Range: bytes=0-3"}, method);
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& [k, v] : r.headers)
            if (k != "content-length" && k != "date") ours.emplace_back(k, v);
        EXPECT_EQ(ours, expected);
        if (std::string(method) != "HEAD") {
            EXPECT_TRUE(r.body.starts_with("#EXTM3U\r\n")) << r.body;
        }
    }
    for (const char* path : {"/playlist.m3u8", "/vod/a.ts/index.m3u8", "/", "/vod/a.ts/media_x.ts"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "invalid url") << path;
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << path;
        EXPECT_FALSE(r.header("Cache-Control")) << path;
    }
    EXPECT_TRUE(logged("the url is invalid : /vod/a.ts/index.m3u8"));
}

// ---- TS files ----

// PID of a 188-byte packet.
unsigned pid_of(std::string_view packet) {
    return (static_cast<unsigned>(static_cast<unsigned char>(packet[1]) & 0x1f) << 8) | static_cast<unsigned char>(packet[2]);
}

TEST_F(Vod, TsSegmentsAreTheFilesPacketRanges) {
    auto playlist = get("/vod/a.ts/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body << playlist.error;
    EXPECT_TRUE(playlist.body.ends_with("#EXT-X-ENDLIST")) << playlist.body;
    const auto urls = segment_urls(playlist.body);
    ASSERT_GE(urls.size(), 2u) << playlist.body;
    const std::string file = file_bytes(media().dir.path() / "a.ts");
    std::size_t next = std::string::npos;
    for (std::size_t n = 0; n < urls.size(); ++n) {
        SCOPED_TRACE(urls[n]);
        EXPECT_TRUE(urls[n].starts_with("media_" + std::to_string(n) + ".ts?sid="));
        auto seg = get("/vod/a.ts/" + urls[n]);
        ASSERT_EQ(seg.status, 200);
        EXPECT_EQ(seg.header("Content-Type"), "video/MP2T");
        EXPECT_EQ(seg.header("Cache-Control"), "no-cache");
        ASSERT_GT(seg.body.size(), 376u);
        ASSERT_EQ(seg.body.size() % 188, 0u);
        // The file's own PAT and PMT first.
        EXPECT_EQ(pid_of(seg.body), 0u);
        EXPECT_NE(file.find(seg.body.substr(0, 188)), std::string::npos);
        EXPECT_NE(file.find(seg.body.substr(188, 188)), std::string::npos);
        // Then whole packets of the file, each segment right after the one before.
        const std::string rest = seg.body.substr(376);
        const auto at = n == 0 ? file.find(rest) : next;
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(at % 188, 0u);
        ASSERT_EQ(file.compare(at, rest.size(), rest), 0) << "segment " << n << " is not the file's packets at " << at;
        next = at + rest.size();
        const auto path = temp_file("seg.ts", seg.body);
        // Cuts fall on PES starts, not on key frames: ffprobe finds the streams, a decoder may
        // miss the picture parameters before the next key frame.
        const auto probe = codecs(path);
        EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    }
    EXPECT_EQ(next, file.size() / 188 * 188);  // the last segment runs to the file's last packet
}

// The server keeps served files open between requests: a file replaced under the same name is
// served with its new bytes, one removed is a 404 as before. Served as a CDN origin serves, without
// playback sessions: a session that a busy machine lets idle past its limit between two requests
// would be a 404 of its own.
TEST_F(Vod, ReplacedAndRemovedFilesAreServedAsTheyAreNow) {
    const fs::path path = media().dir.path() / "swap.ts";
    const std::string file = file_bytes(media().dir.path() / "a.ts");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    auto playlist = get("/vodcdn/swap.ts/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    ASSERT_EQ(sid_of(playlist.body), "") << playlist.body;
    const auto urls = segment_urls(playlist.body);
    ASSERT_GE(urls.size(), 2u) << playlist.body;
    const std::string url = "/vodcdn/swap.ts/" + urls[1];
    auto before = get(url);
    ASSERT_EQ(before.status, 200);
    const auto at = file.find(before.body.substr(376));
    ASSERT_NE(at, std::string::npos);

    // The same packets with other payload bytes, in a new file renamed over the old one.
    std::string changed = file;
    for (std::size_t p = at; p < at + before.body.size() - 376; p += 188) changed[p + 100] ^= 0x5a;
    const fs::path next = media().dir.path() / "swap.ts.new";
    std::ofstream(next, std::ios::binary) << changed;
    fs::rename(next, path);
    auto after = get(url);
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.body.size(), before.body.size());
    EXPECT_EQ(after.body.substr(376), changed.substr(at, before.body.size() - 376));

    fs::remove(path);
    EXPECT_EQ(get(url).status, 404);
}

// Bytes that are no TS after the media (a copy cut short, a disk's garbage): the playlist ends
// with the media, and no segment carries them.
TEST_F(Vod, WhatFollowsTheMediaIsNotServed) {
    const std::string file = file_bytes(media().dir.path() / "a.ts");
    ASSERT_EQ(file.size() % 188, 0u);
    std::string noise(4 << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    const std::pair<const char*, std::string> tails[] = {{"zeros", ""}, {"noise", noise}};
    for (const auto& [name, tail] : tails) {
        SCOPED_TRACE(name);
        const fs::path path = media().dir.path() / fmt::format("tail_{}.ts", name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file << tail;
        // The zeros are a hole of 16 MiB, as a file that was allocated but never written.
        if (tail.empty()) fs::resize_file(path, file.size() + (16 << 20));
        auto playlist = get(fmt::format("/vod/tail_{}.ts/playlist.m3u8", name));
        ASSERT_EQ(playlist.status, 200) << playlist.body;
        const auto urls = segment_urls(playlist.body);
        ASSERT_GE(urls.size(), 2u) << playlist.body;
        std::size_t served = 0;
        for (const auto& url : urls) {
            auto seg = get(fmt::format("/vod/tail_{}.ts/{}", name, url));
            ASSERT_EQ(seg.status, 200) << url;
            served += seg.body.size() - 376;
            if (&url == &urls.back()) {
                EXPECT_LE(seg.body.size(), file.size());
                EXPECT_TRUE(seg.body.ends_with(file.substr(file.size() - 188))) << "the last segment ends with the media";
            }
        }
        EXPECT_LE(served, file.size());
        // The playlist is that of the media alone.
        auto plain = get("/vod/a.ts/playlist.m3u8");
        ASSERT_EQ(plain.status, 200);
        const std::regex sid("\\?sid=[0-9A-Za-z]+");
        EXPECT_EQ(std::regex_replace(playlist.body, sid, ""), std::regex_replace(plain.body, sid, ""));
    }
}

// ---- MP4 files ----

// The MD5 of every decoded video frame of `input` (a file or a URL), in order.
std::vector<std::string> video_hashes(const std::string& input) {
    auto r = run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-map", "0:v:0", "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::size_t at = 0;
    while (at < r.out.size()) {
        auto end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const auto line = r.out.substr(at, end - at);
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
        at = end + 1;
    }
    return hashes;
}

// Every segment of the playlist of the MP4 file `name`, each answered 200, decoding cleanly and
// passing `check` (given the segment's file), joined; empty when the playlist is not there.
std::string mp4_segments(const std::string& name, const std::function<void(const std::string&)>& check) {
    auto playlist = get("/vod/" + name + "/playlist.m3u8");
    EXPECT_EQ(playlist.status, 200) << playlist.body;
    const auto urls = segment_urls(playlist.body);
    EXPECT_GE(urls.size(), 2u) << playlist.body;
    std::string all;
    for (const auto& url : urls) {
        auto seg = get("/vod/" + name + "/" + url);
        EXPECT_EQ(seg.status, 200) << url;
        const auto path = temp_file("mseg.ts", seg.body);
        check(path);
        EXPECT_EQ(zeri::test::ffprobe_errors(path), "");
        all += seg.body;
    }
    return all;
}

TEST_F(Vod, Mp4SegmentsRemuxToTheSameFrames) {
    const std::string all = mp4_segments("a.mp4", [](const std::string& path) {
        const auto probe = codecs(path);
        EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    });
    ASSERT_FALSE(all.empty());
    const auto joined = temp_file("mall.ts", all);
    const auto ours = video_hashes(joined);
    const auto source = video_hashes((media().dir.path() / "a.mp4").string());
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(ours, source);
    // The file's edit lists start its B-frame video two frames in and its audio after the
    // encoder's delay: the segments keep the two as far apart (a 90 kHz tick of rounding each).
    const auto want = zeri::test::video_start_after_audio((media().dir.path() / "a.mp4").string());
    const auto got = zeri::test::video_start_after_audio(joined);
    ASSERT_TRUE(want && got);
    EXPECT_NEAR(*got, *want, 2.5 / 90000);
}

// MP3 shares the mp4a entry with AAC: such a file plays as its pictures alone. A file the reader
// refuses is answered 500, and the log says why: a codec it does not take, or a moov of a few KB
// describing more samples than are worth an index.
TEST_F(Vod, Mp4WithMp3PlaysItsVideoAndARefusedFileIsLoggedWithItsReason) {
    const std::string all = mp4_segments("mp3.mp4", [](const std::string& path) {
        const auto probe = run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                                        "csv=p=0", path});
        EXPECT_NE(probe.out.find("h264,video"), std::string::npos) << probe.out;
        EXPECT_EQ(probe.out.find("audio"), std::string::npos) << probe.out;
    });
    ASSERT_FALSE(all.empty());
    const auto source = video_hashes((media().dir.path() / "mp3.mp4").string());
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(video_hashes(temp_file("mp3all.ts", all)), source);

    EXPECT_EQ(get("/vod/hevc.mp4/playlist.m3u8").status, 500);
    EXPECT_TRUE(logged("can not get the meta data of the file : " + media().storage() + "/hevc.mp4 : unknow codec fourcc"));
    EXPECT_EQ(get("/vod/one_byte_audio.mp4/playlist.m3u8").status, 500);
    EXPECT_TRUE(logged("can not get the meta data of the file : " + media().storage() +
                       "/one_byte_audio.mp4 : the stsz box describes too many samples of too few bytes"));
}

// The peak resident memory of a process, in bytes.
std::uint64_t peak_resident(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

// One fixture file, as `name`, served by a process of its own: playlists by vod, segments by
// vodcdn, cut every `segment_ms`.
struct OneFileServed {
    OneFileServed(zeri::test::Mp4Fixture fixture, const std::string& name, std::uint32_t segment_ms)
        : s(placed(dir, fixture, name)),
          orvane(zeri::test::OrvaneOptions{.templates = false,
                                           .edit = {},
                                           .files = {{"conf/vod/application.json", app(s, segment_ms, false)},
                                                     {"conf/vodcdn/application.json", app(s, segment_ms, true)}}}) {}
    CurlResponse get(const std::string& path) const {
        CurlRequest req;
        req.url = fmt::format("http://127.0.0.1:{}{}", orvane.vod_port(), path);
        return zeri::test::curl_perform(req);
    }
    zeri::test::TempDir dir;
    std::string s;  // the directory's path
    zeri::test::Orvane orvane;

private:
    static std::string placed(const zeri::test::TempDir& dir, zeri::test::Mp4Fixture fixture, const std::string& name) {
        fs::copy_file(zeri::test::mp4_fixture(fixture), dir.path() / name);
        return dir.path().string();
    }
    static std::string app(const std::string& dir, std::uint32_t segment_ms, bool cdn_origin) {
        return vod_doc(dir, "{}",
                       fmt::format(R"({{"segment_duration":{},"cross_domain":false,"cdn_origin":{},"version":3}})",
                                   segment_ms, cdn_origin));
    }
};

// A segment of many tiny samples would be made whole in memory, at a TS packet a sample at least:
// such a file is refused when its index is made, before any segment, by its playlist and its
// segments alike, with the reason in the log. A process of its own, whose peak memory grows by
// less than that segment's TS alone would have come to.
TEST(VodTinySamples, AFileWhoseSegmentWouldOutgrowItsBytesIsRefusedBeforeAnyIsMade) {
    OneFileServed served(zeri::test::Mp4Fixture::TinyVideo, "tiny.mp4", 1000);
    const std::string& s = served.s;
    auto& orvane = served.orvane;
    const pid_t pid = orvane.process().pid();
    const std::uint64_t before = peak_resident(pid);
    EXPECT_EQ(served.get("/vod/tiny.mp4/playlist.m3u8").status, 500);
    EXPECT_EQ(served.get("/vodcdn/tiny.mp4/media_0.ts").status, 500);
    const std::uint64_t bytes = std::uint64_t{zeri::test::kTinySamples} * 16;
    const std::string reason = fmt::format("can not get the meta data of the file : {}/tiny.mp4 : the segment 0 of {} "
                                           "samples in {} bytes would come to {} bytes, more than 4 times their bytes "
                                           "and 16777216",
                                           s, zeri::test::kTinySamples, bytes, std::uint64_t{zeri::test::kTinySamples} * 188 + 376);
    EXPECT_TRUE(zeri::test::eventually([&] { return orvane.read("logs/zeri-access.log").find(reason) != std::string::npos; }))
        << reason << "\n" << orvane.read("logs/zeri-access.log");
    // ThreadSanitizer's shadow of every byte the index takes counts as resident too: there the
    // peak tells nothing of what was built.
#ifndef __SANITIZE_THREAD__
    const std::uint64_t would_be = std::uint64_t{zeri::test::kTinySamples} * 188;
    EXPECT_LT(peak_resident(pid) - before, would_be) << "peak before " << before;
#else
    (void)before;
#endif
}

// A still picture over twenty minutes of silence is one segment of some 112,500 AAC frames of a few
// bytes each: they share their PES, so the segment comes to about twice its bytes. It is served,
// playlist and segment, and the segment decodes cleanly.
TEST(VodTinySamples, SilenceUnderAStillPictureIsServed) {
    const OneFileServed served(zeri::test::Mp4Fixture::SilenceUnderTwoPictures, "still.mp4", 10000);
    const auto& orvane = served.orvane;
    const auto playlist = served.get("/vod/still.mp4/playlist.m3u8");
    EXPECT_EQ(playlist.status, 200) << orvane.read("logs/zeri-access.log");
    EXPECT_NE(playlist.body.find("media_0.ts"), std::string::npos) << playlist.body;
    EXPECT_EQ(playlist.body.find("media_1.ts"), std::string::npos) << playlist.body;
    // As long as its sound, by ffprobe to a frame of 96 kHz, and so is the target duration.
    const auto extinf = playlist.body.find("#EXTINF:");
    ASSERT_NE(extinf, std::string::npos) << playlist.body;
    const double seconds = std::stod(playlist.body.substr(extinf + 8));
    EXPECT_NEAR(seconds, zeri::test::stream_seconds(served.dir.path() / "still.mp4", "a"), 1024.0 / 96000) << playlist.body;
    EXPECT_NE(playlist.body.find(fmt::format("#EXT-X-TARGETDURATION:{}\r\n", std::lround(seconds))), std::string::npos)
        << playlist.body;
    const auto segment = served.get("/vodcdn/still.mp4/media_0.ts");
    ASSERT_EQ(segment.status, 200) << orvane.read("logs/zeri-access.log");
    const fs::path got = served.dir.path() / "media_0.ts";
    std::ofstream(got, std::ios::binary) << segment.body;
    EXPECT_EQ(zeri::test::ffprobe_errors(got), "");
    const auto probe = codecs(got.string());
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
}

// Requests that come at once for an MP4 whose index is not cached yet, playlists and segments
// alike, wait for one build of it and are answered from what it stored, all alike.
TEST_F(Vod, ConcurrentFirstRequestsForAnMp4BuildItsIndexOnce) {
    const fs::path file = media().dir.path() / "flight.mp4";
    fs::copy_file(media().dir.path() / "a.mp4", file, fs::copy_options::overwrite_existing);
    constexpr int kEach = 8;
    std::latch start(2 * kEach);
    std::vector<CurlResponse> playlists(kEach), segments(kEach);
    std::vector<std::thread> clients;
    for (int i = 0; i < kEach; ++i) {
        clients.emplace_back([&, i] {
            start.arrive_and_wait();
            playlists[i] = get("/vodcdn/flight.mp4/playlist.m3u8");
        });
        clients.emplace_back([&, i] {
            start.arrive_and_wait();
            segments[i] = get("/vodcdn/flight.mp4/media_1.ts");
        });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(playlists[i].status, 200) << i;
        EXPECT_EQ(playlists[i].body, playlists[0].body) << i;
        EXPECT_EQ(segments[i].status, 200) << i;
        EXPECT_TRUE(segments[i].body == segments[0].body) << i;
    }
    EXPECT_GE(segment_urls(playlists[0].body).size(), 2u) << playlists[0].body;
    EXPECT_NE(codecs(temp_file("flight.ts", segments[0].body)).find("h264"), std::string::npos);

    const std::string built = "success get meta data and segments info from the file : " + file.string();
    ASSERT_TRUE(logged(built));
    const std::string log = server().orvane->read("logs/zeri-access.log");
    std::size_t builds = 0;
    for (auto at = log.find(built); at != std::string::npos; at = log.find(built, at + 1)) ++builds;
    EXPECT_EQ(builds, 1u) << "one build for every request";
    fs::remove(file);
}

// Width and height of the video ffprobe sees in a file, "WxH".
std::string picture_size(const std::string& path) {
    auto r = run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                          "-of", "csv=p=0:s=x", path});
    return r.out.substr(0, r.out.find('\n'));
}

// The sum of a playlist's segment durations.
double playlist_seconds(const std::string& playlist) {
    double total = 0;
    for (std::size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1))
        total += std::stod(playlist.substr(at + 8));
    return total;
}

// A file replaced under its name within the same second by another of another length and
// picture: its playlist and segments are the new file's, also for a segment asked for with the
// session of the playlist read before the change.
TEST_F(Vod, AFileReplacedWithinTheSecondIsServedAsTheNewFile) {
    zeri::test::TempDir made;
    for (const char* ext : {"ts", "mp4"}) {
        SCOPED_TRACE(ext);
        const std::string name = fmt::format("replace.{}", ext);
        const fs::path path = media().dir.path() / name;
        const std::string fresh = (made.path() / name).string();
        // 5 s of another picture at 320x240, in place of 3 s at 160x120.
        auto r = run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=320x240:rate=25:duration=5", "-f", "lavfi", "-i",
                              "sine=frequency=880:sample_rate=44100:duration=5", "-pix_fmt", "yuv420p", "-c:v",
                              "libx264", "-g", "25", "-bf", "0", "-c:a", "aac", "-b:a", "32k", fresh});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::copy_file(media().dir.path() / fmt::format("a.{}", ext), path, fs::copy_options::overwrite_existing);
        const std::string base = "/vod/" + name + "/";
        auto before = get(base + "playlist.m3u8");
        ASSERT_EQ(before.status, 200) << before.body;
        EXPECT_NEAR(playlist_seconds(before.body), 3.0, 0.5);
        const auto old_urls = segment_urls(before.body);
        ASSERT_FALSE(old_urls.empty());
        ASSERT_EQ(get(base + old_urls[0]).status, 200);

        // Renamed over the old one, with a time in the same second as the old one's.
        struct stat old_st{};
        ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
        const timespec times[2] = {old_st.st_mtim, {old_st.st_mtim.tv_sec, (old_st.st_mtim.tv_nsec + 1) % 1000000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
        fs::rename(fresh, path);

        // A segment of the playlist read before: cut from the new file.
        auto stale = get(base + old_urls[0]);
        ASSERT_EQ(stale.status, 200);
        EXPECT_EQ(picture_size(temp_file("replaced_old.ts", stale.body)), "320x240");

        auto after = get(base + "playlist.m3u8");
        ASSERT_EQ(after.status, 200) << after.body;
        EXPECT_NEAR(playlist_seconds(after.body), 5.0, 0.5) << after.body;
        std::string all;
        for (const auto& url : segment_urls(after.body)) {
            auto seg = get(base + url);
            ASSERT_EQ(seg.status, 200) << url;
            all += seg.body;
        }
        // Every frame of the new file, and nothing of the old one.
        const auto joined = temp_file("replaced_all.ts", all);
        EXPECT_EQ(picture_size(joined), "320x240");
        const auto source = video_hashes(path.string());
        EXPECT_EQ(source.size(), 125u);
        EXPECT_EQ(video_hashes(joined), source);
        fs::remove(path);
    }
}

TEST_F(Vod, Mp4WithoutSyncSamplesHasAPlaylistWithoutSegments) {
    auto playlist = get("/vod/nosync.mp4/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_TRUE(playlist.body.starts_with("#EXTM3U\r\n")) << playlist.body;
    EXPECT_TRUE(playlist.body.ends_with("#EXT-X-MEDIA-SEQUENCE:0\r\n#EXT-X-ENDLIST")) << playlist.body;
    EXPECT_TRUE(segment_urls(playlist.body).empty()) << playlist.body;
}

// ---- encryption ----

TEST_F(Vod, KeyedSegmentsDecryptWithOpenssl) {
    auto keyed = get("/vodk/a.ts/playlist.m3u8");
    ASSERT_EQ(keyed.status, 200) << keyed.body;
    EXPECT_NE(keyed.body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + server().backend.base_url() + "/key\"\r\n"),
              std::string::npos)
        << keyed.body;
    auto plain = get("/vod/a.ts/playlist.m3u8");
    const auto keyed_urls = segment_urls(keyed.body), plain_urls = segment_urls(plain.body);
    ASSERT_EQ(keyed_urls.size(), plain_urls.size());
    for (std::size_t n = 0; n < keyed_urls.size(); ++n) {
        auto sealed = get("/vodk/a.ts/" + keyed_urls[n]);
        auto clear = get("/vod/a.ts/" + plain_urls[n]);
        ASSERT_EQ(sealed.status, 200);
        ASSERT_EQ(clear.status, 200);
        EXPECT_EQ(sealed.body.size(), clear.body.size() / 16 * 16 + 16);
        const auto in = temp_file("sealed.bin", sealed.body);
        auto r = decrypt_with_openssl(in, n);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == clear.body) << "segment " << n;
    }
    // Nothing of the key reaches the logs.
    EXPECT_TRUE(logged("the media need encrypted by AES : "));
    EXPECT_EQ(server().orvane->read("logs/zeri-access.log").find(kKeyHex), std::string::npos);
}

TEST_F(Vod, FfmpegPlaysAKeyedFileEndToEnd) {
    const auto url = [](const char* app) {
        return fmt::format("http://127.0.0.1:{}/{}/a.mp4/playlist.m3u8", server().orvane->vod_port(), app);
    };
    const auto keyed = video_hashes(url("vodk"));
    const auto source = video_hashes((media().dir.path() / "a.mp4").string());
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(keyed, source);
}

TEST_F(Vod, UnusableKeysNeverFallBackToClearText) {
    // invalid JSON, a key that is no hexadecimal, a key document outside its directory
    for (const char* file : {"bad.ts", "sub/b.ts", "esc.ts"}) {
        auto r = get(std::string("/vodk/") + file + "/playlist.m3u8");
        EXPECT_EQ(r.status, 500) << file;
        EXPECT_EQ(r.body, "internal error") << file;
    }
}

// ---- sessions ----

TEST_F(Vod, SessionsAreBoundToTheirFile) {
    auto ts = get("/vod/a.ts/playlist.m3u8");
    auto sub = get("/vod/sub/b.ts/playlist.m3u8");
    ASSERT_EQ(ts.status, 200);
    ASSERT_EQ(sub.status, 200);
    const auto sid = sid_of(ts.body);
    ASSERT_GE(sid.size(), 22u);
    EXPECT_NE(sid, sid_of(sub.body));
    struct Case {
        std::string path;
        long status;
    };
    const Case cases[] = {
        {"/vod/a.ts/media_0.ts?sid=" + sid, 200},
        {"/vod/a.ts/media_0.ts?x=1&sid=" + sid + "&sid=other", 200},
        {"/vod/sub/b.ts/media_0.ts?sid=" + sid_of(sub.body), 200},
        {"/vod/sub/b.ts/media_0.ts?sid=" + sid, 404},   // another file
        {"/vod/a.mp4/media_0.ts?sid=" + sid, 404},      // another file
        {"/vodk/a.ts/media_0.ts?sid=" + sid, 404},      // another application
        {"/vod/a.ts/media_0.ts", 404},
        {"/vod/a.ts/media_0.ts?sid=&sid=" + sid, 404},
        {"/vod/a.ts/media_0.ts?sid=unknown", 404},
        {"/vod/a.ts/media_65536.ts?sid=" + sid, 404},
        {"/vod/a.ts/media_999.ts?sid=" + sid, 500},     // no such segment
        {"/vod/a.mov/media_0.ts?sid=" + sid, 404},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status != 200) {
            EXPECT_EQ(r.body, "") << c.path;
        }
    }
    EXPECT_TRUE(logged("the sid in the query paramter is missing"));
    EXPECT_TRUE(logged("the sid in the url is invalid : unkn******"));
    EXPECT_TRUE(logged("the segment sequence in the url is invalid : /vod/a.ts/media_65536.ts"));
    // Session ids are masked wherever they are logged.
    EXPECT_EQ(server().orvane->read("logs/zeri-access.log").find(sid), std::string::npos);
}

TEST_F(Vod, IdleSessionsAreSwept) {
    // A server of its own whose sessions go after 3 s idle, swept every 200 ms.
    using namespace std::chrono_literals;
    const std::string seg = R"({"segment_duration":1000,"cross_domain":false,"cdn_origin":false,"version":3})";
    zeri::test::Orvane orvane({.templates = false,
                               .files = {{"conf/vod/application.json", vod_doc(media().storage(), "{}", seg)}},
                               .env = {{"ZERI_PERIODS", "vod_session_idle=3000,vod_session_sweep=200"}}});
    const auto at = [&](const std::string& path) {
        CurlRequest req;
        req.url = fmt::format("http://127.0.0.1:{}{}", orvane.vod_port(), path);
        return zeri::test::curl_perform(req);
    };
    auto playlist = at("/vod/a.ts/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200);
    const auto url = "/vod/a.ts/" + segment_urls(playlist.body).at(0);
    EXPECT_EQ(at(url).status, 200);
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(at(url).status, 200);
    std::this_thread::sleep_for(1800ms);
    EXPECT_EQ(at(url).status, 200);  // past the idle time since the first use: a use keeps the session
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(at(url).status, 404);
}

// One address opening playlists in a loop: each gets its playlist, and its oldest idle session
// then behaves as an expired one.
TEST_F(Vod, OneAddressHoldsABoundedNumberOfSessions) {
    zeri::test::CurlSession client;
    CurlRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/vod/a.ts/playlist.m3u8", server().orvane->vod_port());
    req.headers = {"X-Forwarded-For: 10.77.0.1"};
    std::vector<std::string> first_urls;
    for (int k = 0; k < 1001; ++k) {
        auto r = client.perform(req);
        ASSERT_EQ(r.status, 200) << k << " " << r.error;
        if (k < 2) first_urls.push_back("/vod/a.ts/" + segment_urls(r.body).at(0));
    }
    EXPECT_EQ(from(first_urls[0], "10.77.0.1").status, 404);
    EXPECT_EQ(from(first_urls[1], "10.77.0.1").status, 200);
    EXPECT_TRUE(logged("the sid in the url is invalid : "));
    // Another address keeps its own.
    auto other = from("/vod/a.ts/playlist.m3u8", "10.77.0.2");
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(from("/vod/a.ts/" + segment_urls(other.body).at(0), "10.77.0.2").status, 200);
}

// A client behind 127.0.0.1 that sends every playlist request as another forwarded address fills
// the bound of all sessions with its own; a viewer on another connection's address keeps its one.
TEST_F(Vod, ARotatingForwarderPushesOutOnlyItsOwnSessions) {
    // Sessions stay however long the flood takes: only the bound may push one out.
    const std::string seg = R"({"segment_duration":1000,"cross_domain":false,"cdn_origin":false,"version":3})";
    zeri::test::Orvane orvane({.templates = false,
                               .files = {{"conf/vod/application.json", vod_doc(media().storage(), "{}", seg)}},
                               .env = {{"ZERI_PERIODS", "vod_session_idle=3600000"}}});
    const auto url = [&](const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", orvane.vod_port(), path); };
    const auto viewer = [&](const std::string& path) {
        CurlRequest req;
        req.url = url(path);
        req.interface = "127.0.0.2";
        return zeri::test::curl_perform(req);
    };
    auto playlist = viewer("/vod/a.ts/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.error;
    const auto segment = "/vod/a.ts/" + segment_urls(playlist.body).at(0);
    ASSERT_EQ(viewer(segment).status, 200);

    // Half as many again as all clients together may hold, over a few kept-alive connections.
    constexpr int kRequests = static_cast<int>(zeri::common::kVodSessionsTotal * 3 / 2);
    constexpr int kConnections = 4;
    std::atomic<int> failed{0};
    std::string first_segment;
    std::vector<std::thread> flood;
    for (int t = 0; t < kConnections; ++t) {
        flood.emplace_back([&, t] {
            zeri::test::CurlSession client;
            CurlRequest req;
            req.url = url("/vod/a.ts/playlist.m3u8");
            for (int k = t; k < kRequests; k += kConnections) {
                req.headers = {fmt::format("X-Forwarded-For: 10.{}.{}.{}", k >> 16, (k >> 8) & 255, k & 255)};
                auto r = client.perform(req);
                if (r.status != 200) ++failed;
                if (k == 0 && r.status == 200) first_segment = "/vod/a.ts/" + segment_urls(r.body).at(0);
            }
        });
    }
    for (auto& f : flood) f.join();
    EXPECT_EQ(failed.load(), 0);

    EXPECT_EQ(viewer(segment).status, 200);
    // The flood's first session went to make room: the bound held.
    ASSERT_FALSE(first_segment.empty());
    CurlRequest first;
    first.url = url(first_segment);
    first.headers = {"X-Forwarded-For: 10.0.0.0"};
    EXPECT_EQ(zeri::test::curl_perform(first).status, 404);
}

TEST_F(Vod, CdnOriginsNeedNoSessionAndStillEncrypt) {
    auto playlist = get("/vodcdn/a.ts/playlist.m3u8");
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_EQ(playlist.header("Cache-Control"), "max-age=1");
    EXPECT_EQ(playlist.body.find("sid="), std::string::npos);
    auto seg = get("/vodcdn/a.ts/media_0.ts");
    ASSERT_EQ(seg.status, 200);
    EXPECT_EQ(seg.header("Cache-Control"), "max-age=3600");
    auto clear = get("/vod/a.ts/" + segment_urls(get("/vod/a.ts/playlist.m3u8").body).at(0));
    const auto in = temp_file("cdn.bin", seg.body);
    auto r = decrypt_with_openssl(in, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == clear.body);
    // No CDN session for the plain one either.
    auto plain = get("/vodcdn/a.mp4/playlist.m3u8");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body.find("#EXT-X-KEY"), std::string::npos);
}

// ---- access rules ----

std::string token_query(const std::string& key, const std::string& app, const std::string& rel, const std::string& expiry) {
    return "dararExpiredTime=" + expiry + "&dararSecurityToken=" + zeri::test::md5_hex(key + app + rel + expiry);
}

TEST_F(Vod, AccessRules) {
    const auto now = std::time(nullptr);
    const std::string later = fmt::format("{:x}", now + 3600), earlier = fmt::format("{:x}", now - 10);
    struct Case {
        std::string name;
        std::string path;
        std::string addr;
        long status;
        std::string body;  // checked when the status is not 200
    };
    const Case cases[] = {
        {"white list decides alone", "/vodw/a.ts/playlist.m3u8", "192.168.1.9", 200, ""},
        {"not on the white list", "/vodw/a.ts/playlist.m3u8", "10.0.0.2", 403, "Client IP was blocked"},
        {"black-listed by pattern", "/vodb/a.ts/playlist.m3u8", "192.168.7.5", 403, "Client IP was blocked"},
        {"not black-listed", "/vodb/a.ts/playlist.m3u8", "192.168.7.6", 200, ""},
        {"segment of a blocked client", "/vodb/a.ts/media_0.ts", "192.168.7.5", 403, ""},
        {"token missing", "/vodt/a.ts/playlist.m3u8", "10.0.0.1", 403, "invalid request"},
        {"token valid", "/vodt/a.ts/playlist.m3u8?" + token_query("s3cret", "vodt", "a.ts", later), "10.0.0.1", 200, ""},
        {"token of a subdirectory file", "/vodt/sub/b.ts/playlist.m3u8?" + token_query("s3cret", "vodt", "sub/b.ts", later),
         "10.0.0.1", 200, ""},
        {"token of another file", "/vodt/a.ts/playlist.m3u8?" + token_query("s3cret", "vodt", "a.mp4", later), "10.0.0.1",
         403, "invalid request"},
        {"token expired", "/vodt/a.ts/playlist.m3u8?" + token_query("s3cret", "vodt", "a.ts", earlier), "10.0.0.1", 403,
         "invalid request"},
        {"expiry no number", "/vodt/a.ts/playlist.m3u8?" + token_query("s3cret", "vodt", "a.ts", "zz"), "10.0.0.1", 403,
         "invalid request"},
        {"empty shared key", "/vodtn/a.ts/playlist.m3u8?" + token_query("", "vodtn", "a.ts", later), "10.0.0.1", 403,
         "invalid request"},
        {"callback refuses", "/vodcb401/a.ts/playlist.m3u8", "10.0.0.1", 403, "invalid request"},
        {"callback too slow", "/vodcbslow/a.ts/playlist.m3u8", "10.0.0.1", 403, "invalid request"},
        {"callback absent", "/vodcbdown/a.ts/playlist.m3u8", "10.0.0.1", 403, "invalid request"},
        {"callback admits", "/vodcbok/a.ts/playlist.m3u8?q=1", "10.0.0.1", 200, ""},
        {"unsupported type", "/vod/a.mp3/playlist.m3u8", "10.0.0.1", 403, "media is not supported"},
        {"type is case-sensitive", "/vod/A.MP4/playlist.m3u8", "10.0.0.1", 403, "media is not supported"},
        {"slash in the query", "/vod/a.ts/playlist.m3u8?next=a/b", "10.0.0.1", 403, "media is not supported"},
        {"unknown application", "/nothing/a.ts/playlist.m3u8", "10.0.0.1", 404, "invalid url"},
        {"missing file", "/vod/none.ts/playlist.m3u8", "10.0.0.1", 404, "can not find the resources"},
    };
    for (const auto& c : cases) {
        auto r = from(c.path, c.addr);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.error;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.body) << c.name;
        }
    }
    const auto calls = server().backend.requests_to("POST", "/ok");
    ASSERT_FALSE(calls.empty());
    const auto body = boost::json::parse(calls.back().body).as_object();
    EXPECT_EQ(body.at("url").as_string(), "/vodcbok/a.ts/playlist.m3u8?q=1");
    EXPECT_EQ(body.at("ip").as_string(), "10.0.0.1");
    EXPECT_EQ(calls.back().header("Content-type"), "application/json");
    EXPECT_TRUE(logged("the client ip was blocked : 10.0.0.2"));
    EXPECT_TRUE(logged("call back response : status code : 401"));
    // The token itself is never logged.
    const auto log = server().orvane->read("logs/zeri-access.log");
    EXPECT_EQ(log.find(zeri::test::md5_hex("s3cretvodta.ts" + earlier)), std::string::npos);
    EXPECT_NE(log.find("dararSecurityToken=******"), std::string::npos);
}

TEST_F(Vod, PathsThatLeaveTheirRootAreRefused) {
    const std::pair<std::string, long> cases[] = {
        {"/vod/../vod/a.ts/playlist.m3u8", 404},
        {"/vod/./a.ts/playlist.m3u8", 404},
        {"/vod//a.ts/playlist.m3u8", 404},
        {"/vod/escape.ts/playlist.m3u8", 404},  // a symbolic link out of the storage
        {"/vod/%2e%2e/a.ts/playlist.m3u8", 404},  // a name like any other, and no such file
        {"/vod/sub/../a.ts/media_0.ts", 404},
        {"/darar_nvr/live/cam1/../cam1/20240115_103000_000/20240115_1030/103000_000_103010_000_0.ts", 404},
    };
    for (const auto& [path, status] : cases) {
        auto r = get(path);
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(r.body.find("#EXTM3U"), std::string::npos) << path;
    }
}

// Raw bytes of a request target reach the log escaped unless they are UTF-8, so the log stays text.
TEST_F(Vod, RawBytesOfAPathAreLoggedAsValidUtf8) {
    auto raw = [](std::string target) {
        CurlRequest req;
        req.url = fmt::format("http://127.0.0.1:{}/", server().orvane->vod_port());
        req.request_target = std::move(target);
        return zeri::test::curl_perform(req);
    };
    EXPECT_EQ(raw("/vod/caf\xe9-\xff.ts/playlist.m3u8").status, 404);
    EXPECT_EQ(raw("/vod/\xe5\x89\x8d\xe9\x97\xa8.ts/playlist.m3u8").status, 404);
    EXPECT_TRUE(logged("url = /vod/caf\\xe9-\\xff.ts/playlist.m3u8"));
    EXPECT_TRUE(logged("url = /vod/\xe5\x89\x8d\xe9\x97\xa8.ts/playlist.m3u8"));
    const auto log = server().orvane->read("logs/zeri-access.log");
    EXPECT_TRUE(zeri::util::is_valid_utf8(log)) << log.substr(log.find("caf"));
    EXPECT_TRUE(zeri::util::is_valid_utf8(server().orvane->read("logs/zeri-error.log")));
}

// ---- recordings ----

using zeri::test::local_ms;

TEST_F(Vod, RecordingPlaylistAndSegments) {
    const auto start = local_ms(2024, 1, 15, 10, 30, 0);
    const std::string window = fmt::format("start_time={}&duration=15000", start);
    auto playlist = get("/live/cam1/playlist.m3u8?" + window);
    ASSERT_EQ(playlist.status, 200) << playlist.body;
    EXPECT_EQ(playlist.header("Cache-Control"), "max-age=1");
    const std::string dir = "/darar_nvr/live/cam1/20240115_103000_000/20240115_1030/";
    EXPECT_EQ(playlist.body, "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:11\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
                             "#EXTINF:10,\r\n" + dir + "103000_000_103010_000_0.ts\r\n#EXTINF:10.5,\r\n" + dir +
                             "103010_000_103020_500_1.ts\r\n#EXT-X-ENDLIST");
    for (const auto& [url, bytes] : {std::pair{dir + "103000_000_103010_000_0.ts", "first recorded segment"},
                                     std::pair{dir + "103010_000_103020_500_1.ts", "second recorded segment"}}) {
        auto seg = get(url);
        ASSERT_EQ(seg.status, 200) << url;
        EXPECT_EQ(seg.body, bytes);
        EXPECT_EQ(seg.header("Cache-Control"), "max-age=3600");
        EXPECT_EQ(seg.header("Content-Type"), "video/MP2T");
    }
    struct Case {
        std::string path;
        std::string addr;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/live/cam1/playlist.m3u8", "10.0.0.1", 404, "invalid url"},
        {"/live/cam1/playlist.m3u8?start_time=x", "10.0.0.1", 404, "invalid url"},
        {"/live/cam1/playlist.m3u8?start_time=1000&duration=5", "10.0.0.1", 404,
         "There are no any nvr content in the directory"},
        {"/live/cam1/playlist.m3u8?" + window, "10.9.9.9", 403, "Client IP was blocked"},
        {dir + "103000_000_103010_000_0.ts", "10.9.9.9", 403, ""},
        {dir + "103000_000_103099_000_0.ts", "10.0.0.1", 404, ""},  // no such file
        {"/darar_nvr/live/cam1/20240116_103000_000/20240116_1030/103000_000_103010_000_0.ts", "10.0.0.1", 404, ""},
        {"/darar_nvr/nolive/cam1/1_2_3_4_5.ts", "10.0.0.1", 404, ""},
        {"/darar_nvr/live/1_2_3_4_5.ts", "10.0.0.1", 404, ""},  // nothing after the stream's prefix
    };
    for (const auto& c : cases) {
        auto r = from(c.path, c.addr);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.addr << " " << r.error;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(server().orvane->read("logs/zeri-error.log").find("Panic occurred"), std::string::npos);
}

// With one worker, the playlist of days of recordings (a quarter of a million files for a month)
// is built while the worker goes on answering: a segment asked for meanwhile comes at once.
TEST(VodRecordings, ALongPlaylistLeavesTheWorkerToOtherRequests) {
    constexpr int kDays = 3;
    constexpr int kPerHour = 360;  // ten-second segments
    zeri::test::Orvane o({.templates = false,
              .files = {{"conf/live/application.json", R"({"app_type":"live","source_type":"RTMP_PUSH","record":{"path":"nvr"}})"}},
              .env = {{"ZERI_WORKER_THREADS", "1"}, {"TZ", "UTC"}}});
    const zeri::test::ScopedTz utc("UTC");
    const fs::path publish = o.dir() / "nvr/live/cam1/20240601_000000_000";
    for (int h = 0; h < kDays * 24; ++h) {
        const fs::path period = publish / fmt::format("202406{:02}_{:02}00", 1 + h / 24, h % 24);
        fs::create_directories(period);
        for (int k = 0; k < kPerHour; ++k) {
            const int from = (h % 24) * 3600 + k * 10, to = (from + 10) % 86400;
            std::ofstream(period / fmt::format("{:02}{:02}{:02}_000_{:02}{:02}{:02}_000_{}.ts", from / 3600, from / 60 % 60,
                                               from % 60, to / 3600, to / 60 % 60, to % 60, k));
        }
    }
    const std::string segment = "/darar_nvr/live/cam1/20240601_000000_000/20240601_0000/000000_000_000010_000_0.ts";
    std::ofstream(o.dir() / ("nvr" + segment.substr(std::string_view("/darar_nvr").size()))) << "first";
    const auto get = [&](const std::string& path, std::function<void(std::size_t)> on_data = {}) {
        CurlRequest req;
        req.url = fmt::format("http://127.0.0.1:{}{}", o.vod_port(), path);
        req.timeout = std::chrono::seconds(120);
        req.on_data = std::move(on_data);
        return zeri::test::curl_perform(req);
    };

    std::atomic<bool> arriving{false}, answered{false};
    CurlResponse playlist;
    std::thread whole([&] {
        playlist = get(fmt::format("/live/cam1/playlist.m3u8?start_time={}&duration={}", local_ms(2024, 6, 1),
                                   kDays * 86400000ull),
                       [&](std::size_t) { arriving = true; });
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its build under way
    // Segments answered before the playlist's first byte came: while it was being built.
    std::vector<std::chrono::milliseconds> during;
    while (!answered) {
        const auto asked = std::chrono::steady_clock::now();
        const auto r = get(segment);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "first");
        if (!arriving) during.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    whole.join();
    ASSERT_EQ(playlist.status, 200) << playlist.error;
    std::size_t entries = 0;
    for (auto at = playlist.body.find("#EXTINF:10,\r\n/darar_nvr/live/cam1/"); at != std::string::npos;
         at = playlist.body.find("#EXTINF:10,", at + 1))
        ++entries;
    EXPECT_EQ(entries, std::size_t{kDays} * 24 * kPerHour);
    ASSERT_GE(during.size(), 3u) << "no segment was answered while the playlist was built";
    // Generous: the figure itself is measured by bench/vod_walks.sh.
    EXPECT_LT(std::ranges::max(during), std::chrono::milliseconds(1000));
}

}  // namespace vod_test
