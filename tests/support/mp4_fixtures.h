// Small MP4 files made by ffmpeg at test time (H.264 160x120, mono AAC, a few seconds), and the
// ffprobe / framemd5 judges of what we make of them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace zeri::test {

enum class Mp4Fixture {
    Plain,       // 2 s, no B-frames, a key frame every 10 frames, moov after mdat
    BFrames,     // 2 s, up to 3 B-frames (composition offsets), key frame every 12
    LongGop,     // 3 s, one key frame every 2 s, B-frames
    VideoOnly,   // 2 s, no audio track
    MdhdV1,      // 5 s, video timescale 10^9: a version 1 mdhd and decode times past 2^32
    HeAac,       // Plain at 22050 Hz with an AudioSpecificConfig announcing explicit SBR
    Co64,        // Plain with its chunk offsets rewritten as co64
    MoovFirst,   // BFrames laid out with moov before mdat
    Mp3,         // Plain with stereo MP3 at 48 kHz in place of AAC: frames of one size, one stsz size for all
    Hevc,        // Plain with its avc1 entry renamed hvc1: a video codec the reader refuses
    // Plain with its audio rewritten as one-byte samples told by one stsz size, one for each byte
    // from its first chunk to the end of the file (padded to 1 MiB), the other tables agreeing: a
    // moov of a few KB that describes a million samples
    OneByteAudio,
    // Stereo AAC at 48 kHz whose AudioSpecificConfig names a reserved sampling index: a
    // configuration no decoder takes, in a sample entry that still says 48 kHz and two channels
    UnreadableAacConfig,
    // Plain without its sound, its video rewritten as kTinySamples one-size samples of 16 bytes
    // (each a 12-byte slice behind its length) in one group of pictures, the tables agreeing: one
    // segment whose TS would be about twelve times the bytes it covers
    TinyVideo,
    // TinyVideo of kTinyGroupSamples samples with a sync sample every kTinyGroupLength: groups of
    // pictures of a few KB, in a file of many more samples than its bytes would give
    TinyGroups,
    // Two pictures over twenty minutes of silent mono AAC at 96 kHz (ten seconds encoded, then
    // looped as they are): some 112,500 frames of a few bytes each behind one key frame, as a still
    // picture over long silence makes them
    SilenceUnderTwoPictures,
    // Plain whose sound goes on for a minute after its two seconds of pictures
    LongSound,
};

inline constexpr std::uint32_t kTinySamples = 200000;
inline constexpr std::uint32_t kTinyGroupSamples = 2000000;
inline constexpr std::uint32_t kTinyGroupLength = 1000;

// The fixture, made on first use in this process into a temporary directory that all tests of the
// process share (removed at exit). Fails the calling test when ffmpeg fails.
std::filesystem::path mp4_fixture(Mp4Fixture which);
// A fresh directory for files of one test, below the shared one.
std::filesystem::path mp4_scratch_dir(const std::string& name);

struct CommandResult {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out;
    std::string err;
};
// Runs a program (found on PATH) without a shell.
CommandResult run_command(const std::vector<std::string>& argv);

// A program (found on PATH) running beside the test until the object goes: then it is sent
// SIGTERM and reaped. Its output goes to files of its own.
class BackgroundCommand {
public:
    explicit BackgroundCommand(const std::vector<std::string>& argv);
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;
    bool started() const { return pid_ > 0; }
    std::string err() const;

private:
    TempDir io_;
    int pid_ = -1;
};

// The pts of every video packet of a media file, in file order, read by ffprobe (a failing
// ffprobe fails the calling test).
std::vector<long long> video_packet_pts(const std::filesystem::path& file);

// How long a stream of a media file lasts by ffprobe, in seconds ("v" or "a").
double stream_seconds(const std::filesystem::path& file, const char* stream);

// What ffprobe reports at level error while it demuxes and decodes every frame; empty when clean.
std::string ffprobe_errors(const std::filesystem::path& file);
// How long after the first audio sample the first picture is presented, in seconds, by ffprobe's
// packet times (which apply an MP4 file's edit lists): the earliest presentation time of each kind.
// nullopt when either has no packets. `input` is a file or a URL.
std::optional<double> video_start_after_audio(const std::string& input);
struct DecodedFrame {
    long long pts = 0;  // in the output stream's time base, counted from the file's start
    std::string md5;
};
// Every decoded frame, by stream index, in output order (ffmpeg -f framemd5).
std::map<int, std::vector<DecodedFrame>> frame_hashes(const std::filesystem::path& file,
                                                      const std::vector<std::string>& input_options = {});

}  // namespace zeri::test
