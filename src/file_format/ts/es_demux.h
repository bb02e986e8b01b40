// Transport stream to MP4 samples: one H.264 stream as length-prefixed access units and one AAC
// stream as raw frames, from recorded segments read back to back. The state runs on across files
// (a PES cut by a file boundary continues in the next one); the caller places the samples.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_format/packet.h"
#include "file_format/ts/pes.h"

namespace zeri::file_format::ts {

inline constexpr std::size_t kTsPacket = 188;

// One access unit: every NAL unit but delimiters, each behind its length as u32 big-endian.
struct AvccSample {
    std::string bytes;
    bool picture = false;
    bool key = false;
};
struct NaluFrame {
    std::optional<AvccSample> sample;  // none when nothing was appended
    std::optional<std::string> sps, pps;  // the last of each among the units
};
NaluFrame combin_nalu_list_to_frame(const std::vector<std::string_view>& nalus);

using file_format::AacParams;

struct AdtsFrames {
    std::vector<std::string_view> frames;  // point into the buffer
    AacParams params;
};
// This file's own log target; a caller that reports these lines as its own hands in its target.
inline constexpr std::string_view kEsDemuxLogTarget = "zeri::file_format::ts::es_demux";

// Splits ADTS frames. Where a frame cannot be taken (a length no longer than its header, or past
// the end) the next syncword is looked for, so the walk always moves on.
AdtsFrames remove_adts(std::string_view buffer, std::string_view log_target = kEsDemuxLogTarget);

class EsDemuxer {
public:
    // `audio_log_target` is where the lines about broken ADTS frames go.
    explicit EsDemuxer(std::string_view audio_log_target = kEsDemuxLogTarget) : audio_log_target_(audio_log_target) {}

    // Each picture (an access unit, the SPS and PPS seen before put in front of a key frame that
    // lacks them) and each AAC frame, with the 33-bit times of its PES.
    std::function<void(const MediaPacket&)> on_packet;

    // One 188-byte packet. False when it does not start with 0x47: the rest of that file is not
    // to be read.
    bool push(std::span<const std::uint8_t, kTsPacket> packet);
    // End of one input file: both buffers are flushed.
    void end_of_file();

    // The first SPS and PPS met in the stream.
    const std::string& sps() const { return sps_; }
    const std::string& pps() const { return pps_; }
    // The format of the last ADTS frames read.
    const AacParams& aac() const { return aac_; }

private:
    void pmt(std::span<const std::uint8_t, kTsPacket> p, bool pusi);
    void video_pes(const PesPacket& pes);
    void audio_pes(const PesPacket& pes);

    std::string_view audio_log_target_;
    std::uint32_t pmt_pid_ = 10000, video_pid_ = 10000, audio_pid_ = 10000;
    PesAssembler video_{kVideoStreamId}, audio_{kAudioStreamId};
    // A PES without a time keeps the stream's last one.
    std::uint64_t video_pts_ = 0, video_dts_ = 0, audio_pts_ = 0;
    // Video that gave no picture yet (parameter sets travel alone): the next PES goes on from it.
    std::string pending_video_;
    std::string sps_, pps_;
    AacParams aac_;
};

}  // namespace zeri::file_format::ts
