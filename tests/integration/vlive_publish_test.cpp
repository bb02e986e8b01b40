// Virtual live plans published by the real binary into nginx with its RTMP module: an MP4 file
// with B-frames and a TS file list made by ffmpeg, once through and looped, read back from nginx's
// recordings with ffprobe.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/mp4_fixtures.h"
#include "support/nginx_rtmp.h"
#include "support/orvane_fixture.h"
#include "support/process.h"

namespace vlive_publish_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using zeri::test::NginxRtmp;
using zeri::test::Orvane;
using zeri::test::run_command;

// Media made once per test process.
struct Media {
    zeri::test::TempDir dir;
    fs::path mp4;  // 2 s, B-frames, key frame every 12 frames at 25 fps, AAC
    fs::path ts;   // 2 s, 25 fps, B-frames, key frame every 25 frames, AAC 44.1 kHz stereo
};

const Media& media() {
    static Media m;
    static const bool made = [] {
        m.mp4 = m.dir.path() / "film.mp4";
        fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::BFrames), m.mp4);
        m.ts = m.dir.path() / "news.ts";
        const auto r = run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                    "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264", "-preset",
                                    "veryfast", "-g", "25", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                                    "2", "-f", "mpegts", m.ts.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0;
    }();
    EXPECT_TRUE(made);
    return m;
}

// The local wall-clock date and time of `t` as a plan item writes them.
json::object local_point(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[16], clock[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(clock, sizeof clock, "%H:%M", &tm);
    return {{"date", date}, {"time", clock}};
}

struct Channel {
    std::string id;
    std::string stream;
    std::vector<std::string> files;
    bool loop = false;
};

// conf/vlive.json with one plan per channel, begun two minutes ago and without an end.
std::string vlive_conf(std::uint16_t port, const std::vector<Channel>& channels) {
    json::array list;
    const std::time_t start = std::time(nullptr) - 120;
    for (const auto& c : channels) {
        json::array names;
        for (const auto& f : c.files) names.emplace_back(f);
        json::object plan{{"id", "p" + c.id},
                          {"start", local_point(start)},
                          {"file_dir", media().dir.path().string()},
                          {"file_name", names}};
        if (c.loop) plan["is_loop"] = true;
        list.emplace_back(json::object{{"id", c.id},
                                       {"app_name", "live"},
                                       {"stream_name", c.stream},
                                       {"enable", true},
                                       {"plan", json::array{plan}}});
    }
    json::object conf{{"file_dir", ""},
                      {"rtmp", {{"host", "127.0.0.1"}, {"port", port}, {"connect_timeout", 2000}, {"reconnect_interval", 500}}},
                      {"channels", list}};
    return json::serialize(conf);
}

struct Packet {
    double dts = 0;
    double pts = 0;
};

// Packets of one stream of a recording ("v" or "a"), in file order.
std::vector<Packet> packets(const fs::path& file, const char* stream) {
    const auto r = run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                "packet=dts_time,pts_time", "-of", "csv=p=0", file.string()});
    std::vector<Packet> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        out.push_back({std::stod(line.substr(comma + 1)), std::stod(line.substr(0, comma))});
    }
    return out;
}

std::string probe(const fs::path& file) {
    return run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-show_entries",
                        "format=duration", "-of", "compact=p=0", file.string()})
        .out;
}

double duration_of(const std::string& probed) {
    const auto at = probed.find("duration=");
    return at == std::string::npos ? -1 : std::stod(probed.substr(at + 9));
}

// H.264 and AAC, every stream's decoding times rising (a repeat is a fault at a seam), and the
// video frames showing their B-frame order. The duration in seconds.
double check_recording(const fs::path& file, const std::string& log) {
    const auto probed = probe(file);
    EXPECT_NE(probed.find("codec_name=h264"), std::string::npos) << probed << log;
    EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed << log;
    for (const char* s : {"v", "a"}) {
        const auto list = packets(file, s);
        EXPECT_GT(list.size(), 20u) << s;
        for (std::size_t i = 1; i < list.size(); ++i)
            EXPECT_GT(list[i].dts, list[i - 1].dts) << s << " decoding time repeats at packet " << i;
    }
    const auto video = packets(file, "v");
    bool reordered = false;
    for (std::size_t i = 1; i < video.size(); ++i) reordered = reordered || video[i].pts < video[i - 1].pts;
    EXPECT_TRUE(reordered) << "B-frames keep their presentation order";
    EXPECT_EQ(zeri::test::ffprobe_errors(file), "") << "the recording decodes cleanly";
    return duration_of(probed);
}

std::string access_log(const Orvane& o) { return o.exists("logs/zeri-access.log") ? o.read("logs/zeri-access.log") : ""; }

// How long nginx is waited for to see a plan's publish or its end: only a bound for one that never
// comes. Getting there is the machine's: a sanitized build on a busy machine reads a file of two
// million samples for some twenty seconds before it publishes anything.
constexpr auto kNeverCame = 5min;

TEST(VlivePublish, PlansPlayTheirFilesOnceIntoTheEngine) {
    ASSERT_TRUE(NginxRtmp::available());
    const auto& m = media();
    NginxRtmp nginx;
    Orvane orvane({.files = {{"conf/vlive.json",
                              vlive_conf(nginx.port(), {{"1", "film", {m.mp4.filename().string()}},
                                                         {"2", "news", {m.ts.filename().string(), "missing.ts",
                                                                        m.ts.filename().string()}}})}}});
    ASSERT_TRUE(nginx.wait_publishes(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    ASSERT_TRUE(nginx.wait_disconnects(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    const auto log = access_log(orvane);

    // One GOP: 12 frames of the MP4 at 25 fps, 25 of the TS.
    EXPECT_NEAR(check_recording(nginx.recording("film"), log), 2.0, 12 / 25.0);
    // The MP4's edit lists start its B-frame video two frames in and its audio after the encoder's
    // delay: the published stream keeps the two as far apart (a millisecond of rounding each).
    const auto want = zeri::test::video_start_after_audio(m.mp4.string());
    const auto got = zeri::test::video_start_after_audio(nginx.recording("film").string());
    ASSERT_TRUE(want && got);
    EXPECT_NEAR(*got, *want, 0.0021);
    // The missing file is passed over; the second copy follows the first on one timeline.
    EXPECT_NEAR(check_recording(nginx.recording("news"), log), 4.0, 1.0);
    EXPECT_NE(log.find("start push media file to rtmp server : film.mp4 --> rtmp://127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("success get meta data of ts file"), std::string::npos) << log;
    EXPECT_NE(log.find("send_rtmp_chunk over"), std::string::npos) << log;
}

TEST(VlivePublish, LoopedPlansNeverRepeatATimestampAndStopWithTheirChannel) {
    ASSERT_TRUE(NginxRtmp::available());
    const auto& m = media();
    NginxRtmp nginx;
    Orvane orvane({.files = {{"conf/vlive.json",
                              vlive_conf(nginx.port(), {{"1", "film", {m.mp4.filename().string()}, true},
                                                         {"2", "news", {m.ts.filename().string()}, true}})}}});
    ASSERT_TRUE(nginx.wait_publishes(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    const auto began = std::chrono::steady_clock::now();
    // Two passes and a half of both files in nginx's recordings, however long they took to come.
    const auto past_two_passes = [&](const char* stream) {
        const auto video = packets(nginx.recording(stream), "v");
        return !video.empty() && video.back().dts >= 5.0;
    };
    ASSERT_TRUE(zeri::test::eventually([&] { return past_two_passes("film") && past_two_passes("news"); }))
        << nginx.error_log() << access_log(orvane);
    for (const char* id : {"1", "2"}) {
        const auto r = orvane.cs("PUT", fmt::format("/v1/cs/vplan/channel/{}/stop", id));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    ASSERT_TRUE(nginx.wait_disconnects(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto log = access_log(orvane);
    for (const char* stream : {"film", "news"}) {
        SCOPED_TRACE(stream);
        const double duration = check_recording(nginx.recording(stream), log);
        EXPECT_GT(duration, 4.0) << "more than two passes";
        EXPECT_LT(duration, played + 0.5) << "paced by the clock";
    }
    EXPECT_NE(log.find("stop the broadcast plan due to the plan is not exist"), std::string::npos) << log;
}

// Starts of `pid` among the first `count` packets of a TS file.
std::size_t starts_of(const fs::path& file, std::uint16_t pid, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::array<unsigned char, 188> p{};
    std::size_t starts = 0;
    for (std::size_t i = 0; i < count && in.read(reinterpret_cast<char*>(p.data()), p.size()); ++i)
        if ((p[1] & 0x40) && (((p[1] & 0x1F) << 8) | p[2]) == pid) ++starts;
    return starts;
}

std::string probe_stream(const fs::path& file, const char* stream, const char* entries) {
    return run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                        std::string("stream=") + entries, "-of", "csv=p=0", file.string()})
        .out;
}

// Files as ffmpeg writes them at ordinary rates, whose description lies past their first few
// hundred packets: a 6 Mb/s 1080p file whose first picture spans them, and a 1.5 Mb/s 720p file
// whose mono AAC starts once among them.
TEST(VlivePublish, OrdinaryTsFilesPlayWithTheirSound) {
    ASSERT_TRUE(NginxRtmp::available());
    struct Case {
        const char* stream;
        const char* source;
        std::vector<std::string> options;
        std::uint16_t once;  // the PID that starts once only in the first 500 packets
        const char* size;
    } cases[] = {
        {"full_hd", "testsrc2=size=1920x1080:rate=25", {"-vf", "noise=alls=3:allf=t", "-b:v", "6M"}, 0x100, "1920,1080"},
        {"hd", "testsrc2=size=1280x720:rate=25", {"-b:v", "1300k", "-ac", "1"}, 0x101, "1280,720"},
    };
    std::vector<Channel> channels;
    for (const auto& c : cases) {
        const fs::path file = media().dir.path() / (std::string(c.stream) + ".ts");
        std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                      "-i", c.source, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                      "-t", "6", "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt",
                                      "yuv420p", "-c:a", "aac"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-f", "mpegts", file.string()});
        const auto made = run_command(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(starts_of(file, c.once, 500), 1u) << c.stream;
        channels.push_back({std::to_string(channels.size() + 1), c.stream, {file.filename().string()}});
    }
    NginxRtmp nginx;
    Orvane orvane({.files = {{"conf/vlive.json", vlive_conf(nginx.port(), channels)}}});
    ASSERT_TRUE(nginx.wait_publishes(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    ASSERT_TRUE(nginx.wait_disconnects(2, kNeverCame)) << nginx.error_log() << access_log(orvane);
    const auto log = access_log(orvane);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const fs::path recording = nginx.recording(c.stream);
        EXPECT_EQ(probe_stream(recording, "v", "codec_name,width,height"), fmt::format("h264,{}\n", c.size)) << log;
        EXPECT_EQ(probe_stream(recording, "a", "codec_name"), "aac\n") << log;
        EXPECT_GT(packets(recording, "a").size(), 200u) << "6 s of AAC at 44.1 kHz: 258 frames";
    }
}

// MP3 shares the mp4a entry with AAC: its plan publishes the pictures alone, as from a TS file with
// sound of another kind, and a still picture over twenty minutes of silence publishes as any file,
// as do two million tiny samples in groups of a thousand, whose plan keeps some four times their
// file. A file the reader refuses (HEVC, a million one-byte samples) is logged with the reason, once
// however often the scheduler tries it again, and once more when it has changed.
TEST(VlivePublish, Mp4WithMp3PublishesItsVideoAndARefusedFileIsLoggedWithItsReason) {
    ASSERT_TRUE(NginxRtmp::available());
    const fs::path dir = media().dir.path();
    fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::Mp3), dir / "mp3.mp4", fs::copy_options::overwrite_existing);
    fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::Hevc), dir / "hevc.mp4", fs::copy_options::overwrite_existing);
    fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::OneByteAudio), dir / "one_byte_audio.mp4",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::TinyGroups), dir / "tiny_groups.mp4",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(zeri::test::mp4_fixture(zeri::test::Mp4Fixture::SilenceUnderTwoPictures), dir / "still.mp4",
                  fs::copy_options::overwrite_existing);
    NginxRtmp nginx;
    Orvane orvane({.files = {{"conf/vlive.json",
                              vlive_conf(nginx.port(), {{"1", "mp3", {"mp3.mp4"}},
                                                        {"2", "hevc", {"hevc.mp4"}},
                                                        {"3", "one_byte", {"one_byte_audio.mp4"}},
                                                        {"4", "tiny", {"tiny_groups.mp4"}},
                                                        {"5", "still", {"still.mp4"}}})}}});
    ASSERT_TRUE(nginx.wait_publishes(3, kNeverCame)) << nginx.error_log() << access_log(orvane);
    ASSERT_TRUE(nginx.wait_disconnects(1, kNeverCame)) << nginx.error_log() << access_log(orvane);
    EXPECT_NE(nginx.error_log().find("publish: name='still'"), std::string::npos) << nginx.error_log();
    EXPECT_NE(nginx.error_log().find("publish: name='tiny'"), std::string::npos) << nginx.error_log();
    const auto log = access_log(orvane);
    const fs::path recording = nginx.recording("mp3");
    EXPECT_EQ(probe_stream(recording, "v", "codec_name"), "h264\n") << log;
    EXPECT_EQ(probe_stream(recording, "a", "codec_name"), "") << log;
    EXPECT_GT(packets(recording, "v").size(), 40u) << "2 s at 25 fps";
    EXPECT_EQ(zeri::test::ffprobe_errors(recording), "");
    EXPECT_NE(log.find("the audio of the file is not AAC, left out : " + (dir / "mp3.mp4").string() + " : mp4a.6B.x"),
              std::string::npos)
        << log;
    const std::vector<std::string> refusals = {
        "can not get the meta data from the file : " + (dir / "hevc.mp4").string() + " : unknow codec fourcc",
        "can not get the meta data from the file : " + (dir / "one_byte_audio.mp4").string() +
            " : the stsz box describes too many samples of too few bytes"};
    for (const std::string& refused : refusals) {
        EXPECT_TRUE(zeri::test::eventually([&] { return access_log(orvane).find(refused) != std::string::npos; }))
            << refused << "\n" << access_log(orvane);
    }
    for (const char* published : {"still.mp4", "tiny_groups.mp4"})
        EXPECT_EQ(access_log(orvane).find("can not get the meta data from the file : " + (dir / published).string()),
                  std::string::npos)
            << access_log(orvane);

    const auto count = [&](const std::string& text) {
        const std::string now = access_log(orvane);
        std::size_t n = 0;
        for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + text.size())) ++n;
        return n;
    };
    // A pass every 5 s starts each refused file again: four starts are three passes since the first.
    EXPECT_TRUE(zeri::test::eventually(
        [&] { return count("start push media file to rtmp server : hevc.mp4 --> ") >= 4; }))
        << access_log(orvane);
    for (const std::string& refused : refusals) EXPECT_EQ(count(refused), 1u) << refused;
    std::ofstream(dir / "hevc.mp4", std::ios::binary | std::ios::app) << std::string(16, '\0');
    EXPECT_TRUE(zeri::test::eventually([&] { return count(refusals[0]) == 2; })) << access_log(orvane);
}

}  // namespace vlive_publish_test
