// TS and H.264 fixtures: transport stream packets and SPS units written field by field, and small
// files made by ffmpeg once per test process. Nothing here depends on GoogleTest, so the fuzz seed
// maker writes its seeds with the same builders.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::test::ts {

using Bytes = std::string;  // binary

// Most significant bit first, with the Exp-Golomb codes of H.264.
class BitWriter {
public:
    void bits(std::uint64_t value, unsigned n);
    void flag(bool b) { bits(b ? 1 : 0, 1); }
    void ue(std::uint32_t v);
    void se(std::int32_t v);
    // rbsp_trailing_bits, then the bytes.
    Bytes finish();
    // The bits so far, the last byte padded with zeros.
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
    unsigned used_ = 0;  // bits of the last byte in use
};

// The fields of a sequence parameter set that decide the picture size, and those in the way.
struct SpsFields {
    std::uint8_t profile_idc = 66;
    std::uint32_t chroma_format_idc = 1;  // written for the profiles that carry it only
    bool separate_colour_plane = false;
    bool scaling_matrix = false;  // every list present, with a few deltas
    std::uint32_t poc_type = 0;
    std::vector<std::int32_t> ref_frame_offsets;  // pic_order_cnt_type 1
    std::uint32_t width_mbs = 1;                  // pic_width_in_mbs_minus1 + 1
    std::uint32_t height_map_units = 1;           // pic_height_in_map_units_minus1 + 1
    bool frame_mbs_only = true;
    std::optional<std::array<std::uint32_t, 4>> crop;  // left, right, top, bottom
};
// NAL header 0x67, profile, constraint flags, level, then the fields.
Bytes make_sps(const SpsFields& f);

// Transport stream packets, 188 bytes each.
inline constexpr std::size_t kPacket = 188;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x100;
inline constexpr std::uint16_t kAudioPid = 0x101;

// A packet of `pid` whose payload (after an adaptation field of `adaptation` bytes, when given)
// is `payload`, padded with 0xFF. adaptation_field_control is 1, or 3 with an adaptation field.
Bytes packet(std::uint16_t pid, bool start, std::string_view payload, std::optional<std::uint8_t> adaptation = {},
             std::uint8_t continuity = 0);
// A packet with adaptation_field_control set as given and the rest of the bytes as given.
Bytes raw_packet(std::uint16_t pid, bool start, unsigned adaptation_field_control, std::string_view rest);
// PAT of one program whose PMT is on `pmt_pid`.
Bytes pat_packet(std::uint16_t pmt_pid = kPmtPid);
struct PmtEntry {
    std::uint8_t stream_type;
    std::uint16_t pid;
    std::uint16_t es_info_length = 0;
};
Bytes pmt_packet(const std::vector<PmtEntry>& streams, std::uint16_t pmt_pid = kPmtPid);
// A PES header with a PTS (and a DTS when given), then `data`.
Bytes pes_header(std::uint8_t stream_id, std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts = {},
                 std::uint16_t packet_length = 0);
// A video start packet carrying a PES with this PTS.
Bytes video_start(std::uint64_t pts, std::uint16_t pid = kVideoPid, std::string_view data = "");
Bytes filler(std::uint16_t pid = kVideoPid);

// A synthetic H.264 stream for the cutter: PAT at packet 0, PMT at 1, then video packets from
// packet 2, a start packet every `spacing` packets with the PTS given for it.
Bytes spaced_video(const std::vector<std::uint64_t>& pts, std::size_t spacing, std::size_t total_packets);
// PTS first + k × step for k = 0 .. count - 1.
std::vector<std::uint64_t> pts_steps(std::uint64_t first, std::uint64_t step, std::size_t count);

// Files written by ffmpeg, made once per process in a temporary directory removed at exit:
// 2 s of H.264 160x120 at 10 fps and mono AAC at 16 kHz, the one or the other alone, the same
// with H.265, and 12 s at 25 fps with B-frames.
enum class Media { VideoAudio, VideoOnly, AudioOnly, HevcAudio, LongVideoAudio };
std::filesystem::path ffmpeg_ts(Media kind);
// The SPS of a one-frame H.264 stream that ffmpeg encodes with these options ("-s 1280x720
// -profile:v baseline", ...); nullopt when the encoder refuses them.
std::optional<Bytes> ffmpeg_sps(const std::string& options);
// A scratch directory of this process (made on first use, removed at exit).
const std::filesystem::path& scratch();
// Runs a shell command; its exit status.
int shell(const std::string& command);
// stdout of a shell command.
std::string shell_output(const std::string& command);

Bytes read_file(const std::filesystem::path& path);

// Logging at info level into a directory of its own while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // zeri-access.log (or another log file of the directory) so far.
    std::string text(std::string_view file = "zeri-access.log") const;

private:
    std::filesystem::path dir_;
};
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zeri::test::ts
