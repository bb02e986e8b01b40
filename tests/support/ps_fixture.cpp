// The ffmpeg-made streams of the program stream feed (kept apart from the packer, which the fuzz
// seed maker links without the test helpers).
#include <fmt/format.h>

#include "support/mp4_fixtures.h"
#include "support/process.h"
#include "support/ps_feed.h"

namespace zeri::test::ps {

// One key frame by default, at the start: a publisher whose first turn comes late (a loaded
// machine) starts from the latest key frame it holds, and a second one would cost the tests their
// first second.
bool make_fixture_files(const std::filesystem::path& dir, double seconds, const FixtureVideo& video) {
    std::filesystem::create_directories(dir);
    const std::string t = std::to_string(seconds);
    std::string source = fmt::format("testsrc=size={}x{}:rate=25", video.width, video.height);
    std::vector<std::string> rate;
    if (video.kbps != 0) {
        source = fmt::format("testsrc2=size={}x{}:rate=25,noise=alls=30", video.width, video.height);
        const std::string kbps = fmt::format("{}k", video.kbps);
        rate = {"-b:v", kbps, "-maxrate", kbps, "-bufsize", fmt::format("{}k", 2 * video.kbps), "-sc_threshold", "0"};
    }
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                     "-i", source, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", t,
                                     "-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-g",
                                     std::to_string(video.key_interval), "-bf", "0", "-pix_fmt", "yuv420p"};
    argv.insert(argv.end(), rate.begin(), rate.end());
    argv.insert(argv.end(), {"-f", "h264", (dir / "stream.h264").string(), "-map", "1:a", "-t", t, "-c:a", "aac", "-b:a",
                             "64k", "-ac", "1", "-f", "adts", (dir / "stream.aac").string()});
    return run_command(argv).status == 0;
}

const Stream& fixture_stream() {
    static TempDir dir;
    static const Stream stream = [] {
        if (!make_fixture_files(dir.path())) return Stream{};
        return load_stream(dir.path() / "stream.h264", dir.path() / "stream.aac", 25, 44100, 160, 120);
    }();
    return stream;
}

}  // namespace zeri::test::ps
