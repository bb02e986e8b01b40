// The ffmpeg-made streams of the program stream feed (kept apart from the packer, which the fuzz
// seed maker links without the test helpers).
#include "support/mp4_fixtures.h"
#include "support/process.h"
#include "support/ps_feed.h"

namespace zeri::test::ps {

// One key frame, at the start: a publisher whose first turn comes late (a loaded machine) starts
// from the latest key frame it holds, and a second one would cost the tests their first second.
bool make_fixture_files(const std::filesystem::path& dir, double seconds) {
    std::filesystem::create_directories(dir);
    const std::string t = std::to_string(seconds);
    const auto made = run_command(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", t,
         "-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-g", "250", "-bf", "0", "-pix_fmt", "yuv420p",
         "-f", "h264", (dir / "stream.h264").string(), "-map", "1:a", "-t", t, "-c:a", "aac", "-b:a", "64k", "-ac",
         "1", "-f", "adts", (dir / "stream.aac").string()});
    return made.status == 0;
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
