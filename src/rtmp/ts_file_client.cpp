/*
 * Turns H.264 units, codec configurations and stream properties into the frames, sequence header
 * messages and metadata items of a publish. Slices are joined into length-prefixed frame data,
 * while the parameter sets travel separately in the AVC sequence header. Both sequence headers go
 * out with timestamp 0, on the chunk streams for video and audio.
 */
#include "rtmp/ts_file_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_format/flv/tags.h"
#include "logger/log.h"
#include "media/common/avc_config.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {
ZLOG_FILE_TARGET()

std::optional<VideoFrame> combin_nalu_list_to_frame(std::span<const ByteView> units) {
    VideoFrame frame;
    for (const auto& unit : units) {
        if (unit.empty()) continue;
        // The low five bits hold the NAL unit type: 0x65 gives 5, an IDR slice, and 0x67 gives 7,
        // an SPS.
        const unsigned type = unit[0] & 0x1F;
        // Only slice units, types 1 to 5, are kept; SEI, SPS, PPS and delimiters are left out.
        if (type < 1 || type > 5) continue;
        // One IDR slice is enough to make the whole frame a key frame.
        frame.is_key = frame.is_key || type == 5;
        // Each unit follows its four-byte length in place of a start code, so a 10-byte unit adds
        // 14 bytes.
        put_u32(frame.data, static_cast<std::uint32_t>(unit.size()));
        frame.data.insert(frame.data.end(), unit.begin(), unit.end());
    }
    // With no slice among the units there is no frame to send.
    if (frame.data.empty()) return std::nullopt;
    return frame;
}

Buffer make_rtmp_for_avc_seq_header(ByteView sps, ByteView pps) {
    const auto body = file_format::flv::avc_sequence_header_body(media::common::make_avc_seq_header(sps, pps));
    return make_message0(kVideoChunkStream, MessageType::Video, kPublishStreamId, 0, body);
}

Buffer make_aac_header_message(ByteView config) {
    const auto body = file_format::flv::aac_sequence_header_body(config);
    return make_message0(kAudioChunkStream, MessageType::Audio, kPublishStreamId, 0, body);
}

Buffer make_rtmp_for_aac_header(const media::AudioInfo& audio) {
    ZLOG_INFO("got aac specific config : [{:02x}]", fmt::join(audio.audio_specific_config, ", "));
    return make_aac_header_message(audio.audio_specific_config);
}

std::vector<MetaItem> make_meta_list(std::uint16_t width, std::uint16_t height, std::optional<std::uint32_t> sample_rate,
                                     std::uint16_t channels) {
    // 7 and 10 are the FLV codec ids of AVC and AAC. The audio items appear only when a sample
    // rate is given.
    std::vector<MetaItem> items{{"duration", 0}, {"width", width}, {"height", height}, {"videocodecid", 7}};
    if (sample_rate) {
        items.push_back({"audiosamplerate", *sample_rate});
        items.push_back({"audiosamplesize", 16});
        items.push_back({"stereo", channels >= 2});
        items.push_back({"audiocodecid", 10});
    }
    return items;
}

std::vector<MetaItem> get_meta_list(const media::MetaData& meta) {
    // Without video the width and height are still listed, as 0.
    const std::uint16_t width = meta.video ? meta.video->width : 0;
    const std::uint16_t height = meta.video ? meta.video->height : 0;
    if (!meta.audio) return make_meta_list(width, height, std::nullopt, 0);
    return make_meta_list(width, height, meta.audio->clock_rate, meta.audio->channels);
}

}  // namespace zeri::rtmp
