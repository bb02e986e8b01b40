/*
 * Packs AAC frames into audio PES packets, grouped by the video decode times. One cursor runs
 * through the samples while the outer loop runs through the video intervals, so a frame lands in
 * one group only. Frames gather in a shared payload, which flush wraps in a PES header and cuts
 * into TS packets. The continuity counter and the first-PES mark carry over from group to group.
 * MP4 samples are first read into packets and then take the same path.
 */
#include "file_format/ts/writer/audio.h"

#include <limits>

#include "file_format/mp4/packets.h"
#include "file_format/ts/writer/pes.h"

namespace zeri::file_format::ts::writer {

namespace mp4 = file_format::mp4;

std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(std::span<const std::uint64_t> video_dts,
                                                                    const AdtsFixed& fixed, std::uint32_t timescale,
                                                                    std::span<const MediaPacket> samples) {
    std::vector<Group> out;
    // Wraps at 256, a multiple of 16, so the four bits written to the packets stay continuous.
    std::uint8_t cc = 1;
    bool first_pes = true;
    std::size_t cursor = 0;
    std::string payload;
    std::uint64_t payload_pts = 0;

    // Leaves the payload empty, which tells the loop below to take the next frame's time as the
    // PTS. An empty payload writes nothing and keeps the first-PES flags for later.
    const auto flush = [&](Group& g) {
        if (payload.empty()) return;
        const auto header = make_audio_pes_header(payload_pts, payload.size());
        std::string pes(reinterpret_cast<const char*>(header.data()), header.size());
        pes += payload;
        // discontinuity and random access on the segment's first audio PES, no PCR
        const std::uint8_t flags = first_pes ? 0xC0 : 0x00;
        append_pes_packets(g.bytes, kAudioPid, cc, {&flags, kAudioAdaptationSize},
                           {reinterpret_cast<const std::uint8_t*>(pes.data()), pes.size()});
        first_pes = false;
        payload.clear();
    };

    for (std::size_t i = 0; i < video_dts.size(); ++i) {
        if (cursor >= samples.size()) break;
        const std::uint64_t end = i + 1 < video_dts.size() ? video_dts[i + 1] : std::numeric_limits<std::uint64_t>::max();
        Group g;
        // Stands only for a group without frames; the first frame's time replaces it.
        g.pts = g.dts = video_dts[i];
        bool any = false;
        for (; cursor < samples.size(); ++cursor) {
            const auto& sample = samples[cursor];
            const std::uint64_t t = to_clock(sample.pts, timescale, kPesClock);
            // The last interval skips the test, so it takes all the remaining frames, even one
            // whose time was clamped to the maximum.
            if (i + 1 < video_dts.size() && t >= end) break;
            if (sample.bytes.size() > kMaxAdtsFrame) return std::unexpected(std::string("an AAC frame too large for ADTS"));
            // With 400-byte frames, 161 of them with headers fill the 65527 bytes exactly, and the
            // next one starts a new PES.
            if (!payload.empty() && payload.size() + kAdtsHeaderSize + sample.bytes.size() > kMaxAudioPayload) flush(g);
            if (payload.empty()) payload_pts = t;
            if (!any) g.pts = g.dts = t;
            any = true;
            const auto header = make_adts_header(fixed, sample.bytes.size());
            payload.append(reinterpret_cast<const char*>(header.data()), header.size());
            payload.append(sample.bytes.data(), sample.bytes.size());
        }
        // Flushed before the group is stored, so no PES spans two groups.
        flush(g);
        out.push_back(std::move(g));
    }
    return out;
}

std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(std::span<const std::uint64_t> video_dts,
                                                                    const AdtsFixed& fixed, const mp4::SampleTables& audio,
                                                                    std::span<const mp4::Sample> samples) {
    auto packets = mp4::audio_packets(audio, samples);
    if (!packets) return std::unexpected(packets.error());
    return make_ts_group_by_pts(video_dts, fixed, audio.timescale, *packets);
}

}  // namespace zeri::file_format::ts::writer
