/*
 * Makes recording trees for tests out of synthetic ffmpeg video and sound. The segments of each
 * kind and length are cut once into a scratch directory, then copied under their timed names into
 * the caller's tree and also joined into one file. Hashes of decoded frames let a test compare
 * such files by content.
 */
#include "support/nvr_tree.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/ts_fixtures.h"

namespace zeri::test::nvr {

namespace fs = std::filesystem;

// Second 75 gives 100115_000_100115_999.ts. The hour is fixed at 10, so k must stay below 3600.
std::string segment_name(int k) {
    const int s = k % 60, m = k / 60;
    return fmt::format("10{:02}{:02}_000_10{:02}{:02}_999.ts", m, s, m, s);
}

Recording make_recording(const fs::path& stream_dir, bool b_frames, int seconds) {
    static std::mutex mu;
    static std::map<std::pair<bool, int>, fs::path> cut;
    fs::path source;
    {
        // Held while ffmpeg runs, so a second caller waits for the finished segments instead of
        // cutting them again.
        std::lock_guard lock(mu);
        auto& dir = cut[{b_frames, seconds}];
        if (dir.empty()) {
            dir = ts::scratch() / fmt::format("recording_{}_{}", b_frames ? "b" : "p", seconds);
            fs::create_directories(dir);
            // A key frame every second, so every segment holds exactly one second.
            const std::string cmd = fmt::format(
                "cd {} && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                "-f lavfi -i sine=frequency=440:sample_rate=16000 -t {} -c:v libx264 -preset ultrafast "
                "-pix_fmt yuv420p -g 25 {} -c:a aac -ac 1 -b:a 32k -f segment -segment_time 1 "
                "-segment_format mpegts seg%03d.ts",
                dir.string(), seconds, b_frames ? "-bf 2 -x264opts b-adapt=0" : "-bf 0");
            if (ts::shell(cmd) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
        }
        source = dir;
    }
    Recording r;
    const fs::path record_dir = stream_dir / "20240615_100000_000" / "20240615_1000";
    fs::create_directories(record_dir);
    std::string joined;
    for (int k = 0; k < seconds; ++k) {
        const fs::path from = source / fmt::format("seg{:03}.ts", k);
        // Fewer segments than asked for shorten the result without an error.
        if (!fs::exists(from)) break;
        const fs::path to = record_dir / segment_name(k);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        r.segments.push_back(to);
        joined += ts::read_file(from);
    }
    // Placed beside the stream's directory, so the tree holds segments alone: cam1 gives
    // cam1_joined.ts. A trailing slash on stream_dir would leave the file name empty.
    r.joined = stream_dir.parent_path() / (stream_dir.filename().string() + "_joined.ts");
    ts::write_file(r.joined, joined);
    return r;
}

std::vector<std::string> frame_md5s(const fs::path& file, const std::string& stream) {
    // The exit status is not looked at: an unreadable file gives an empty list.
    const std::string out = ts::shell_output(fmt::format(
        "ffmpeg -nostdin -v error -i '{}' -map 0:{} -f framemd5 - 2>/dev/null", file.string(), stream));
    std::vector<std::string> md5s;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash follows the last comma, and any padding before it is kept.
        md5s.push_back(line.substr(line.rfind(',') + 1));
    }
    return md5s;
}

}  // namespace zeri::test::nvr
