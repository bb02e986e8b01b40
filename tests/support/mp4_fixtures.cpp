/*
 * Makes small MP4 test files by running ffmpeg, and reads back what ffmpeg and ffprobe say about
 * media files. A fixture request goes through a lock and a per-process cache to a recipe, an
 * ffmpeg run and, for some fixtures, a rewrite of the finished file's box tree. The rewrites count
 * on the moov lying after the mdat, so that tables can change size without moving the media they
 * point at. Child programs write to files in temporary directories, which are read once the
 * program has ended, or during its run for a background command.
 */
#include "support/mp4_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "support/mp4_boxes.h"
#include "support/process.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that children get
// the test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace zeri::test {

namespace mp4_fixtures_detail {

// A file that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spill(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The directory is created on first call and lives until the process exits, so paths handed out
// earlier stay usable throughout the run.
const TempDir& shared_dir() {
    static TempDir dir;
    return dir;
}

// Filled by position in `make`, so the order of the fields matters. `sample_rate` is read only
// when `audio` is set, and `extra` holds output options.
struct Recipe {
    const char* name;
    double seconds;
    int keyint;
    int bframes;
    bool audio;
    int sample_rate;
    std::vector<std::string> extra;
    std::vector<std::string> audio_codec = {"-c:a", "aac", "-ac", "1", "-b:a", "32k"};
    double sound_seconds = 0;  // as long as the pictures when 0
};

// Frames that change every time (testsrc's counter), key frames exactly where asked.
CommandResult encode(const Recipe& r, const fs::path& out) {
    const std::string d = std::to_string(r.seconds);
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=25:duration=" + d};
    // The sine source must be the second input, because the `1:a` mapping below refers to it by
    // index.
    if (r.audio) {
        const std::string sound = r.sound_seconds > 0 ? std::to_string(r.sound_seconds) : d;
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(r.sample_rate) + ":duration=" + sound});
    }
    argv.insert(argv.end(), {"-map", "0:v"});
    if (r.audio) {
        argv.insert(argv.end(), {"-map", "1:a"});
        argv.insert(argv.end(), r.audio_codec.begin(), r.audio_codec.end());
    }
    const std::string k = std::to_string(r.keyint);
    // Equal `keyint` and `min-keyint` with scene cuts off pin the key frames: 2 s at 25 fps with a
    // keyint of 10 gives 50 frames, with key frames at 0, 10, 20, 30 and 40.
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-threads", "1", "-bf",
                             std::to_string(r.bframes), "-x264-params", "keyint=" + k + ":min-keyint=" + k + ":scenecut=0"});
    // These have to come after the inputs and before the output name, or ffmpeg would not apply
    // them to the output file.
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    argv.push_back(out.string());
    return run_command(argv);
}

// Rewrites the box tree of a file whose moov lies after its mdat (chunk offsets stay valid).
template <class Edit>
void edit_file(const fs::path& file, Edit edit) {
    auto tree = mp4::parse_tree(slurp(file));
    edit(tree);
    spill(file, mp4::write_tree(tree));
}

// Keeps the 8 bytes of version, flags and entry count, then puts four zero bytes before each
// big-endian 32-bit offset: 00 00 00 30 becomes 00 00 00 00 00 00 00 30. The value and the count
// stay the same, only the width changes.
void widen_chunk_offsets(std::vector<mp4::Box>& tree) {
    for (auto* stco : mp4::find_all(tree, "stco")) {
        const std::string& p = stco->payload;
        std::string wide = p.substr(0, 8);
        for (std::size_t at = 8; at + 4 <= p.size(); at += 4) wide += std::string(4, '\0') + p.substr(at, 4);
        stco->type = "co64";
        stco->payload = wide;
    }
}

// Only the entry's type changes, its children stay as they were. `at(0)` throws if the tree has no
// `avc1`.
void label_as_hevc(std::vector<mp4::Box>& tree) { mp4::find_all(tree, "avc1").at(0)->type = "hvc1"; }

// See Mp4Fixture::OneByteAudio.
void one_byte_audio(std::vector<mp4::Box>& tree) {
    constexpr std::uint32_t kFileBytes = 1u << 20;
    mp4::Box* stbl = nullptr;
    // The handler type sits at byte 8 of the `hdlr` payload, behind version and flags and another
    // 4-byte field.
    for (auto* trak : mp4::find_all(tree, "trak"))
        if (mp4::find_all(trak->children, "hdlr").at(0)->payload.substr(8, 4) == "soun")
            stbl = mp4::find_all(trak->children, "stbl").at(0);
    // Returns a reference into the tree, so assigning to `table(...)` replaces that box's payload
    // in place.
    const auto table = [&](std::string_view type) -> std::string& { return mp4::find_all(stbl->children, type).at(0)->payload; };
    const std::string first_chunk = table("stco").substr(8, 4);
    // Reads the offset as big-endian: 00 00 00 30 gives 48, and the sample count is then 1048576 -
    // 48 = 1048528.
    std::uint32_t offset = 0;
    for (unsigned char c : first_chunk) offset = offset << 8 | c;
    const std::string count = mp4::be32(kFileBytes - offset);
    const std::string head = mp4::be32(0) + mp4::be32(1);  // version and flags, one entry
    table("stts") = head + count + mp4::be32(1024);
    // One run starting at chunk 1 that puts every sample into a single chunk, in line with the
    // single `stco` entry below.
    table("stsc") = head + mp4::be32(1) + count + mp4::be32(1);
    // `head` does not fit here: after version and flags `stsz` has the common sample size, then
    // the count. With a size other than 0 no per-sample list follows.
    table("stsz") = mp4::be32(0) + mp4::be32(1) + count;
    table("stco") = head + first_chunk;
    // Measured after the tables are replaced, since that changes the size of the moov. The `free`
    // box takes the rest less its own 8-byte header, so the file ends at exactly 1 MiB. The tree
    // must leave room for that header, or the subtraction wraps.
    const std::size_t bytes = mp4::write_tree(tree).size();
    tree.push_back({"free", "", std::string(kFileBytes - bytes - 8, '\0'), {}, false});
}

// See Mp4Fixture::TinyVideo and TinyGroups: `count` samples, a sync sample every `group`.
void tiny_video(std::vector<mp4::Box>& tree, std::uint32_t count, std::uint32_t group) {
    auto& moov = *mp4::find_all(tree, "moov").at(0);
    // The sound track has to go because its chunk offsets point into the mdat payload that is
    // replaced below.
    std::erase_if(moov.children, [](mp4::Box& b) {
        return b.type == "trak" && mp4::find_all(b.children, "hdlr").at(0)->payload.substr(8, 4) == "soun";
    });
    // Starts with mdat's own 8-byte header and adds each box before it: 40 bytes of earlier boxes
    // put the data at 48. A moov among them would change size later and make this offset wrong.
    std::size_t data_at = 8;  // the payload of mdat, behind the boxes before it
    for (const auto& b : tree) {
        if (b.type == "mdat") break;
        data_at += mp4::write_tree({b}).size();
    }
    // The length field does not count itself: 12 covers the 2 + 10 bytes after it, which makes a
    // sample of 16 bytes.
    const std::string sample = mp4::be32(12) + std::string("\x41\x9A", 2) + std::string(10, '\x5A');
    std::string data;
    data.reserve(std::size_t{count} * sample.size());
    for (std::uint32_t i = 0; i < count; ++i) data += sample;
    mp4::find_all(tree, "mdat").at(0)->payload = std::move(data);
    auto& stbl = *mp4::find_all(moov.children, "stbl").at(0);
    // Both boxes describe the samples one by one or in runs for the old sample count, so they
    // would contradict the new tables.
    std::erase_if(stbl.children, [](const mp4::Box& b) { return b.type == "ctts" || b.type == "sdtp"; });
    const auto table = [&](std::string_view type) -> std::string& { return mp4::find_all(stbl.children, type).at(0)->payload; };
    const std::string head = mp4::be32(0) + mp4::be32(1);  // version and flags, one entry
    const std::string samples = mp4::be32(count);
    // The delta is at byte 12, after version and flags, entry count and the first entry's sample
    // count. The right side is built in full before the assignment, so the old table is still
    // there to read.
    table("stts") = head + samples + table("stts").substr(12, 4);  // the first delta for all
    table("stsc") = head + mp4::be32(1) + samples + mp4::be32(1);
    table("stsz") = mp4::be32(0) + mp4::be32(static_cast<std::uint32_t>(sample.size())) + samples;
    table("stco") = head + mp4::be32(static_cast<std::uint32_t>(data_at));
    std::string sync;
    // Sample numbers start at 1. A count of 2000000 in groups of 1000 lists 1, 1001 and so on up
    // to 1999001, 2000 entries; a group as large as the count lists sample 1 alone. `group` must
    // not be 0, or the loop never ends.
    for (std::uint32_t n = 1; n <= count; n += group) sync += mp4::be32(n);
    table("stss") = mp4::be32(0) + mp4::be32(static_cast<std::uint32_t>(sync.size() / 4)) + sync;
}

// See Mp4Fixture::SilenceUnderTwoPictures. Encoding the whole twenty minutes would take the
// encoder many times as long as copying ten seconds of them over and over.
CommandResult silence_under_two_pictures(const fs::path& out) {
    const fs::path sound = shared_dir().path() / "silence.m4a";
    auto made = run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-t", "10", "-i",
                             "anullsrc=r=96000:cl=mono", "-c:a", "aac", "-b:a", "16k", sound.string()});
    // Handing back the failed result lets `make` report this first command's error text.
    if (made.status != 0) return made;
    // `-stream_loop 119` repeats the input 119 times after the first pass, 120 x 10 s = 1200 s,
    // and must precede the `-i` it applies to. At 25 fps, 0.08 s is two pictures.
    return run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=25:duration=0.08", "-stream_loop", "119", "-i", sound.string(), "-map",
                        "0:v", "-map", "1:a", "-c:a", "copy", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                        "veryfast", "-threads", "1", out.string()});
}

// `mp4::esds` returns a whole box while a leaf's payload excludes the header, hence the 8 bytes
// cut off. The core rate of 22050 matches what the HeAac recipe encodes, so the announced SBR rate
// is 44100.
void announce_sbr(std::vector<mp4::Box>& tree) {
    for (auto* entry : mp4::find_all(tree, "mp4a"))
        for (auto& child : entry->children)
            if (child.type == "esds") child.payload = mp4::esds(0x40, mp4::he_aac_config(22050, 1)).substr(8);
}

// AAC LC, sampling index 13 (reserved), two channels.
void unreadable_aac_config(std::vector<mp4::Box>& tree) {
    // The two bytes split into 00010 (object type 2), 1101 (index 13), 0010 (two channels) and
    // three zero bits. The rest of the `mp4a` entry is left alone.
    for (auto* entry : mp4::find_all(tree, "mp4a"))
        for (auto& child : entry->children)
            if (child.type == "esds") child.payload = mp4::esds(0x40, std::string("\x16\x90", 2)).substr(8);
}

// Cases that set only `r.name` encode the plain recipe and get their difference from an edit after
// encoding. A new edited fixture therefore needs both a case here and a line among the edits
// below.
fs::path make(Mp4Fixture which) {
    const Recipe plain{"plain", 2, 10, 0, true, 44100, {}};
    const Recipe bframes{"bframes", 2, 12, 3, true, 44100, {}};
    Recipe r = plain;
    switch (which) {
        case Mp4Fixture::Plain: break;
        case Mp4Fixture::BFrames: r = bframes; break;
        case Mp4Fixture::LongGop: r = {"long_gop", 3, 50, 2, true, 44100, {}}; break;
        case Mp4Fixture::VideoOnly: r = {"video_only", 2, 10, 0, false, 0, {}}; break;
        // At 10^9 ticks a second, 5 s is 5000000000 ticks, more than the 4294967296 that 32 bits
        // can count.
        case Mp4Fixture::MdhdV1: r = {"mdhd_v1", 5, 25, 2, true, 44100, {"-video_track_timescale", "1000000000"}}; break;
        case Mp4Fixture::HeAac: r = {"he_aac", 2, 10, 0, true, 22050, {}}; break;
        case Mp4Fixture::Co64: r.name = "co64"; break;
        case Mp4Fixture::Hevc: r.name = "hevc"; break;
        case Mp4Fixture::OneByteAudio: r.name = "one_byte_audio"; break;
        case Mp4Fixture::UnreadableAacConfig:
            r = {"unreadable_aac_config", 2, 10, 0, true, 48000, {}, {"-c:a", "aac", "-ac", "2", "-b:a", "64k"}};
            break;
        case Mp4Fixture::TinyVideo: r.name = "tiny_video"; break;
        case Mp4Fixture::TinyGroups: r.name = "tiny_groups"; break;
        case Mp4Fixture::SilenceUnderTwoPictures: r.name = "silence_under_two_pictures"; break;
        case Mp4Fixture::MoovFirst: r = bframes, r.name = "moov_first", r.extra = {"-movflags", "+faststart"}; break;
        case Mp4Fixture::LongSound: r.name = "long_sound", r.sound_seconds = 60; break;
        case Mp4Fixture::Mp3: r = {"mp3", 2, 10, 0, true, 48000, {}, {"-c:a", "libmp3lame", "-ac", "2", "-b:a", "128k"}}; break;
    }
    // All fixtures share one directory and ffmpeg runs with `-y`, so two recipes with the same
    // name would overwrite each other.
    const fs::path out = shared_dir().path() / (std::string(r.name) + ".mp4");
    const auto made = which == Mp4Fixture::SilenceUnderTwoPictures ? silence_under_two_pictures(out) : encode(r, out);
    if (made.status != 0) {
        // ADD_FAILURE marks the test as failed without stopping it, so a path is still returned,
        // though it may name no usable file.
        ADD_FAILURE() << "ffmpeg could not make the " << r.name << " fixture: " << made.err;
        return out;
    }
    if (which == Mp4Fixture::Co64) edit_file(out, widen_chunk_offsets);
    if (which == Mp4Fixture::HeAac) edit_file(out, announce_sbr);
    if (which == Mp4Fixture::Hevc) edit_file(out, label_as_hevc);
    if (which == Mp4Fixture::OneByteAudio) edit_file(out, one_byte_audio);
    if (which == Mp4Fixture::UnreadableAacConfig) edit_file(out, unreadable_aac_config);
    if (which == Mp4Fixture::TinyVideo) edit_file(out, [](auto& tree) { tiny_video(tree, kTinySamples, kTinySamples); });
    if (which == Mp4Fixture::TinyGroups)
        edit_file(out, [](auto& tree) { tiny_video(tree, kTinyGroupSamples, kTinyGroupLength); });
    return out;
}

}  // namespace mp4_fixtures_detail

using namespace mp4_fixtures_detail;

// The lock is held while ffmpeg runs, so a second caller waits and then gets the finished file. If
// `make` throws, nothing is stored and the next call tries again.
fs::path mp4_fixture(Mp4Fixture which) {
    static std::mutex mu;
    static std::map<Mp4Fixture, fs::path> made;
    std::lock_guard lock(mu);
    auto it = made.find(which);
    if (it == made.end()) it = made.emplace(which, make(which)).first;
    return it->second;
}

// Whatever an earlier call left under the same name is deleted, so tests that run together need
// different names.
fs::path mp4_scratch_dir(const std::string& name) {
    const fs::path p = shared_dir().path() / "scratch" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

namespace {

// Starts a program (found on PATH) with no input and its output in two files; -1 when it cannot.
pid_t spawn_quiet(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    // The pointers refer to the strings in `argv`, which must outlive the spawn call. `argv` must
    // not be empty, since its first element names the program.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawnp returns an error number, 0 for success, and does not report through errno.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    // Removed on return, so both files are read into the result first. With files in place of
    // pipes, a child with much output never blocks waiting for a reader.
    TempDir io;
    const fs::path out = io.path() / "out", err = io.path() / "err";
    const pid_t pid = spawn_quiet(argv, out, err);
    if (pid < 0) {
        result.err = std::string("cannot start ") + argv[0];
        // `status` is still -1 here, which sets a failed start apart from any exit status.
        return result;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

// `io_` is declared before `pid_`, so the directory exists by the time the child's output files
// are opened in it.
BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argv)
    : pid_(spawn_quiet(argv, io_.path() / "out", io_.path() / "err")) {}

BackgroundCommand::~BackgroundCommand() {
    // Without this check a failed start would call `kill(-1, SIGTERM)`, which signals every
    // process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waits as long as the program takes to end. Members are destroyed after this body, so the
    // output files outlast the program.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// May be called while the program runs, and then gives what it has written so far.
std::string BackgroundCommand::err() const { return slurp(io_.path() / "err"); }

std::vector<long long> video_packet_pts(const fs::path& file) {
    auto probe = run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of",
                              "csv=p=0", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    std::vector<long long> pts;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) pts.push_back(std::stoll(line));
    return pts;
}

double stream_seconds(const fs::path& file, const char* stream) {
    const auto r = run_command({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration",
                                "-of", "csv=p=0", file.string()});
    // Output without a number, such as N/A or nothing, makes `std::stod` throw.
    return std::stod(r.out);
}

std::string ffprobe_errors(const fs::path& file) {
    const auto r = run_command({"ffprobe", "-v", "error", "-show_packets", "-show_frames", "-of", "compact", file.string()});
    // The prefix keeps the result from being empty when ffprobe fails without a message.
    if (r.status != 0) return "ffprobe failed (" + std::to_string(r.status) + "): " + r.err;
    return r.err;
}

std::optional<double> video_start_after_audio(const std::string& input) {
    const auto r = run_command({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time", "-of", "csv=p=0", input});
    std::optional<double> video, audio;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string kind = line.substr(0, comma);
        // Takes the second field, up to the next comma or the end of the line. Without another
        // comma the length is huge and `substr` cuts it to what is left.
        const std::string time = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
        if (time.empty() || time == "N/A") continue;
        const double t = std::stod(time);
        auto& earliest = kind == "video" ? video : audio;
        // Other kinds were bound to `audio` above, so they must be skipped before `earliest` is
        // written.
        if (kind != "video" && kind != "audio") continue;
        // Packets come in file order, which with B-frames is not presentation order, so the first
        // one need not be the earliest.
        if (!earliest || t < *earliest) earliest = t;
    }
    if (!video || !audio) return std::nullopt;
    // Positive when the picture starts later: video at 0.08 and audio at -0.02 give 0.10.
    return *video - *audio;
}

std::map<int, std::vector<DecodedFrame>> frame_hashes(const fs::path& file, const std::vector<std::string>& input_options) {
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
    // ffmpeg applies options to the input that follows them, so these go before `-i`.
    argv.insert(argv.end(), input_options.begin(), input_options.end());
    argv.insert(argv.end(), {"-i", file.string(), "-map", "0", "-f", "framemd5", "-"});
    const auto r = run_command(argv);
    std::map<int, std::vector<DecodedFrame>> out;
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg framemd5 of " << file << " failed: " << r.err;
        return out;
    }
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash: the presentation time and the hash are kept
        std::vector<std::string> fields;
        std::istringstream cols(line);
        // framemd5 pads its columns with spaces, which are stripped. A field of spaces alone would
        // make `substr` throw.
        for (std::string f; std::getline(cols, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
        if (fields.size() != 6) continue;
        // A line `0, 3, 3, 1, 28800, <hash>` files pts 3 and the hash under stream 0.
        out[std::stoi(fields[0])].push_back({std::stoll(fields[2]), fields[5]});
    }
    return out;
}

}  // namespace zeri::test
