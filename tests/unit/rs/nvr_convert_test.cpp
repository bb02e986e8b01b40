// TS recordings to MP4: ffmpeg cuts the recordings, ffprobe and ffmpeg read what we wrote, and its
// decoded frames must be those of the TS input, video and audio.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "core/json.h"
#include "rs/nvr/handlers.h"
#include "rs/nvr/recording.h"
#include "rs/nvr/tasks.h"
#include "support/nvr_tree.h"
#include "support/process.h"
#include "support/scoped_tz.h"
#include "support/ts_fixtures.h"

namespace nvr_convert_test {

namespace fs = std::filesystem;
namespace nvr = zeri::rs::nvr;
namespace tn = zeri::test::nvr;
namespace fx = zeri::test::ts;
using zeri::test::local_ms;

// The first line ffprobe prints (a transport stream repeats its streams under its program).
std::string probe(const fs::path& file, const std::string& args) {
    const auto out = fx::shell_output(fmt::format("ffprobe -v error {} -of csv=p=0 '{}'", args, file.string()));
    return out.substr(0, out.find('\n'));
}

// Runs one conversion the way the route starts it: a record in state 1 and an empty work file.
boost::json::object run(const std::vector<std::string>& files, const fs::path& out,
                        std::uint64_t small_mdat_limit = 0xFFFFFFFFull - 8) {
    const std::string work = zeri::json::temp_path_beside(out).string();
    fx::write_file(work, "");
    boost::json::object rec;
    rec["task_id"] = "";
    rec["state"] = 1u;
    const std::string id = nvr::insert_task(std::move(rec), "convert_test");
    nvr::process_ts_file(id, files, out.string(), work, small_mdat_limit);
    for (const auto& e : fs::directory_iterator(out.parent_path()))
        EXPECT_FALSE(zeri::json::temp_name_owner(e.path().filename().string())) << "a work file is left behind";
    return *nvr::find_task(id);
}

std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

TEST(Ts2Mp4, SameFramesAsTheRecording) {
    zeri::test::ScopedTz tz("Europe/Berlin");
    struct Case {
        bool b_frames;
        std::uint64_t small_mdat_limit;  // 0: the layout of files past 4 GiB
    };
    for (const Case c : {Case{false, 0xFFFFFFFFull - 8}, Case{true, 0xFFFFFFFFull - 8}, Case{true, 0}}) {
        SCOPED_TRACE(fmt::format("b-frames {}, limit {}", c.b_frames, c.small_mdat_limit));
        zeri::test::TempDir tmp;
        const fs::path stream = tmp.path() / "live" / "cam";
        const auto rec = tn::make_recording(stream, c.b_frames, 3);
        ASSERT_EQ(rec.segments.size(), 3u);
        const auto files = nvr::get_file_list(stream.string(), "ts", local_ms(2024, 6, 15, 10, 0, 0),
                                              local_ms(2024, 6, 15, 10, 0, 3));
        ASSERT_EQ(files, as_strings(rec.segments));

        const fs::path out = stream / "out.mp4";
        const auto record = run(files, out, c.small_mdat_limit);
        ASSERT_EQ(record.at("state"), 0u);
        EXPECT_TRUE(record.contains("complete_time"));

        EXPECT_EQ(probe(out, "-show_entries stream=codec_name,width,height -select_streams v"), "h264,160,120");
        EXPECT_EQ(probe(out, "-show_entries stream=codec_name,sample_rate,channels -select_streams a"), "aac,16000,1");
        EXPECT_EQ(probe(out, "-show_entries format=nb_streams"), "2");
        EXPECT_EQ(probe(out, "-count_frames -show_entries stream=nb_read_frames -select_streams v"), "75");
        EXPECT_EQ(probe(out, "-count_frames -show_entries stream=nb_read_frames -select_streams a"),
                  probe(rec.joined, "-count_frames -show_entries stream=nb_read_frames -select_streams a"));
        const double duration = std::stod(probe(out, "-show_entries format=duration"));
        EXPECT_NEAR(duration, 3.0, 0.1);
        // Every AAC frame lasts 1024 samples, the last ones of a PES too: ffmpeg reads the file
        // without a complaint, and the audio track lasts as long as the recording's frames.
        EXPECT_EQ(fx::shell_output(fmt::format("ffmpeg -nostdin -v error -i '{}' -f null - 2>&1", out.string())), "");
        const double frames =
            std::stod(probe(rec.joined, "-count_packets -show_entries stream=nb_read_packets -select_streams a"));
        EXPECT_NEAR(std::stod(probe(out, "-show_entries stream=duration -select_streams a")), frames * 1024 / 16000,
                    0.001);

        const auto video = tn::frame_md5s(out, "v");
        EXPECT_EQ(video.size(), 75u);
        EXPECT_EQ(video, tn::frame_md5s(rec.joined, "v"));
        const auto audio = tn::frame_md5s(out, "a");
        EXPECT_FALSE(audio.empty());
        EXPECT_EQ(audio, tn::frame_md5s(rec.joined, "a"));

        // ftyp, mdat, moov; the first sample right behind the mdat header.
        const std::string bytes = fx::read_file(out);
        EXPECT_EQ(bytes.substr(4, 8), "ftypmp42");
        const bool large = c.small_mdat_limit == 0;
        EXPECT_EQ(bytes.substr(28, 4), "mdat");
        if (large) {
            EXPECT_EQ(bytes.substr(24, 4), std::string("\0\0\0\1", 4));
        }
        EXPECT_GT(bytes.rfind("moov"), bytes.size() / 2);
        const std::string first = probe(out, "-show_entries packet=pos -read_intervals %+#1");
        EXPECT_NE(first.find(large ? "40" : "32"), std::string::npos) << first;
    }
}

// The address sanitizer's allocation hooks, there when its runtime is linked in (the tests' own
// code is compiled without it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// Blocks of at least kBig bytes alive at once while `counting` (the hooks must not allocate).
namespace big_blocks {
constexpr std::size_t kBig = 2u << 20;
std::atomic<bool> counting{false};
std::atomic<const volatile void*> live[8];
std::atomic<int> now{0}, most{0};

void on_malloc(const volatile void* p, std::size_t n) {
    if (!counting || n < kBig) return;
    for (auto& slot : live) {
        const volatile void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, p)) {
            const int c = ++now;
            int m = most.load();
            while (c > m && !most.compare_exchange_weak(m, c)) {
            }
            return;
        }
    }
}
void on_free(const volatile void* p) {
    if (p == nullptr) return;
    for (auto& slot : live) {
        const volatile void* mine = p;
        if (slot.compare_exchange_strong(mine, nullptr)) {
            --now;
            return;
        }
    }
}
}  // namespace big_blocks

// Segments of growing size are read through one buffer: never two segment-sized blocks at once.
TEST(Ts2Mp4, HoldsOneSegmentInMemory) {
    if (!&__sanitizer_install_malloc_and_free_hooks)
        GTEST_SKIP() << "counts blocks through the address sanitizer's allocation hooks";
    static const bool hooked =
        __sanitizer_install_malloc_and_free_hooks(big_blocks::on_malloc, big_blocks::on_free) != 0;
    ASSERT_TRUE(hooked);
    zeri::test::TempDir tmp;
    std::string null_packet(188, '\xFF');
    null_packet.replace(0, 4, "\x47\x1F\xFF\x10");
    std::vector<std::string> files;
    for (int k = 0; k < 3; ++k) {  // 3 MiB and a little more each time
        std::string bytes;
        for (std::size_t n = 0; n < (3u << 20) / 188 + 100 * k; ++n) bytes += null_packet;
        files.push_back((tmp.path() / fmt::format("seg{}.ts", k)).string());
        fx::write_file(files.back(), bytes);
    }
    big_blocks::most = 0;
    big_blocks::counting = true;
    run(files, tmp.path() / "out.mp4");  // nothing to convert in null packets: the reading is what counts
    big_blocks::counting = false;
    EXPECT_EQ(big_blocks::most.load(), 1);
}

TEST(Ts2Mp4, FailuresLeaveNothingBehind) {
    zeri::test::TempDir tmp;
    const fs::path garbage = tmp.path() / "garbage.ts";
    fx::write_file(garbage, std::string(188 * 4, 'x'));
    const fs::path truncated = tmp.path() / "short.ts";
    fx::write_file(truncated, fx::read_file(fx::ffmpeg_ts(fx::Media::VideoAudio)).substr(0, 100));
    const struct {
        const char* what;
        std::vector<std::string> files;
    } cases[] = {
        {"no input at all", {}},
        {"inputs that can not be opened", {(tmp.path() / "missing.ts").string()}},
        {"not a transport stream", {garbage.string()}},
        {"less than one packet", {truncated.string()}},
        {"audio without video", {fx::ffmpeg_ts(fx::Media::AudioOnly).string()}},
        {"H.265 video only", {fx::ffmpeg_ts(fx::Media::HevcAudio).string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = tmp.path() / "out.mp4";
        const auto record = run(c.files, out);
        EXPECT_EQ(record.at("state"), 2u);
        EXPECT_TRUE(record.contains("complete_time"));
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(Ts2Mp4, AnOutputPathIsWrittenByOneTaskAtATime) {
    EXPECT_TRUE(nvr::claim_output("/x/y.mp4"));
    EXPECT_FALSE(nvr::claim_output("/x/y.mp4"));
    nvr::release_output("/x/y.mp4");
    EXPECT_TRUE(nvr::claim_output("/x/y.mp4"));
    nvr::release_output("/x/y.mp4");
}

TEST(Ts2Mp4, TaskIdsNeverCollide) {
    boost::json::object rec;
    rec["task_id"] = "";
    rec["state"] = 1u;
    const auto a = nvr::insert_task(rec, "same_id_20240101000000");
    const auto b = nvr::insert_task(rec, "same_id_20240101000000");
    EXPECT_EQ(a, "same_id_20240101000000");
    EXPECT_EQ(b, "same_id_20240101000000_1");
    EXPECT_EQ(nvr::find_task(b)->at("task_id").as_string(), b);
}

}  // namespace nvr_convert_test
