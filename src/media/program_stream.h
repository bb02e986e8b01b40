// A device's RTP-carried MPEG program stream taken apart: RTP packets, packs, the program stream
// map, PES packets, H.264 NAL units and ADTS frames. The parsers are pure and bounds-checked
// (bytes in, values or the warning text out); PackHandler puts what one pack holds into the
// media session.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/repeats.h"
#include "media/common/reader.h"
#include "media/stream_info.h"
#include "media/session.h"

namespace zeri::media {

using common::Bytes;

struct RtpPacket {
    std::uint32_t ssrc = 0;
    Bytes payload;  // into the datagram
    std::uint32_t timestamp = 0;
    std::uint16_t sequence_number = 0;
    bool marker = false;
    std::uint8_t payload_type = 0;
};

// 8 lower-case hexadecimal digits, as SSRCs are compared and logged.
std::string ssrc_text(std::uint32_t ssrc);
// The SSRC of an invitation (decimal text that fits 32 bits) as it will be seen on the wire.
std::optional<std::string> expected_ssrc_text(std::string_view decimal);

// The error is the warning to log, "" for a datagram too short to be RTP.
std::expected<RtpPacket, std::string> parse_to_rtp_packet(Bytes datagram);

struct PsHeaders {
    bool ok = false;
    std::size_t pes_offset = 0;  // where the PES packets begin
    std::optional<Bytes> psm;    // from program_stream_map_length on, when a map follows a system header
    std::string_view warning;    // why the pack is not ok, when that deserves a warning
};
PsHeaders parse_ps(Bytes pack);

struct PsmEntry {
    std::uint8_t stream_type = 0;
    std::uint8_t stream_id = 0;
    std::uint16_t info_length = 0;
};
struct ProgramStreamMap {
    std::vector<PsmEntry> entries;
    std::uint16_t width = 0;  // from the video entry's first descriptor, 0 when none
    std::uint16_t height = 0;
};
// Entries that run past the kept bytes end the map.
ProgramStreamMap read_psm(Bytes psm);

struct PesPacket {
    std::uint8_t stream_id = 0;
    std::uint64_t pts = 0;  // 90 kHz; 0 when absent
    std::uint64_t dts = 0;  // = pts when absent
    Bytes data;
};
// The error is the warning to log.
std::expected<PesPacket, std::string_view> parse_to_pes(Bytes packet);
// The PES packets from the pack's PES offset on; what could not be read adds its warning.
std::vector<PesPacket> find_pes_list(Bytes bytes, std::vector<std::string_view>* warnings = nullptr);

// NAL units between 00 00 01 / 00 00 00 01 start codes; bytes before the first start code are
// dropped, units of no bytes are not made.
std::vector<Bytes> get_video_nalu_list(Bytes video);

struct AdtsFrame {
    std::size_t offset = 0;  // of its header
    std::uint8_t object_type = 0;
    std::uint32_t sample_rate = 0;  // 0 for a reserved index
    std::uint8_t channels = 0;
    Bytes raw;  // without the 7- or 9-byte header
};
// The whole ADTS frames of `audio`, and how many bytes they (and garbage before them) took: the
// rest is a frame cut off by the end, to be completed by the next bytes. Bytes without the sync
// word, or a frame_length not past its header, are skipped up to the next sync word.
std::size_t split_adts(Bytes audio, std::vector<AdtsFrame>& frames);
// The raw frames alone, a cut-off frame dropped.
std::vector<Bytes> get_audio_frame_list(Bytes audio);

// Milliseconds of a 90 kHz time, rounded.
std::uint64_t ms_of_90k(std::uint64_t ticks);

// What one receiver knows across packs of its session. Each completed pack goes to handle(), and
// into the media session: the picture size of its map into the video description, its NAL units
// into the video queue (SPS and PPS also as the parameter sets), its AAC frames into the audio
// queue and their configuration into the audio description. An H.265 stream is logged once and
// its video refused. The faults of the packs are warned of once and then counted (at `now`, see
// logger::Repeats), since a device repeats them with every pack.
class PackHandler {
public:
    using Clock = std::chrono::steady_clock;
    PackHandler(std::shared_ptr<MediaSession> session, bool video, bool audio);
    void handle(Bytes pack, Clock::time_point now = Clock::now());
    // The counts of the warnings left out, those that are due.
    void report_left_out(Clock::time_point now);

private:
    void take_audio(const PesPacket& pes, std::vector<AudioFramePacket>& out, Clock::time_point now);

    std::shared_ptr<MediaSession> session_;
    std::string key_;
    bool video_;
    bool audio_;
    bool h265_ = false;  // the last map said H.265
    bool g711_ = false;  // the last map said G.711: no AAC in it
    bool h265_logged_ = false;
    std::uint64_t video_ms_ = 0;  // of the last video PES with a PTS, for a picture spread over packs
    std::uint32_t composition_ms_ = 0;
    std::vector<std::uint8_t> audio_rest_;  // a frame cut off at the end of a PES
    std::uint64_t audio_anchor_ms_ = 0;     // the PTS frames are counted from
    std::uint64_t audio_frames_since_anchor_ = 0;
    logger::Repeats not_mpeg2_, other_stream_type_, bad_pes_, audio_without_pts_, other_nalu_type_;
};

// One pack, without state of its own across packs (a PackHandler made for the call).
void handle_last_ps(Bytes pack, std::shared_ptr<MediaSession> session, bool video, bool audio);

}  // namespace zeri::media
