#include "file_format/ts/writer/segment.h"

#include <algorithm>

#include "file_format/mp4/packets.h"
#include "file_format/ts/writer/audio.h"
#include "file_format/ts/writer/pes.h"
#include "file_format/ts/writer/video.h"

namespace zeri::file_format::ts::writer {

namespace mp4 = file_format::mp4;

std::expected<std::string, std::string> make_segment(const SegmentFormat& format, std::span<const MediaPacket> video,
                                                     std::span<const MediaPacket> audio) {
    auto video_groups = make_ts_group_by_pts(format.video, video);
    if (!video_groups) return std::unexpected(video_groups.error());
    std::vector<Group> audio_groups;
    if (format.adts) {
        std::vector<std::uint64_t> dts;
        dts.reserve(video_groups->size());
        for (const auto& g : *video_groups) dts.push_back(g.dts);
        auto groups = make_ts_group_by_pts(dts, *format.adts, format.audio_timescale, audio);
        if (!groups) return std::unexpected(groups.error());
        audio_groups = std::move(*groups);
    }

    std::size_t total = 2 * kPacketSize;
    for (const auto& g : *video_groups) total += g.bytes.size();
    for (const auto& g : audio_groups) total += g.bytes.size();
    std::string out;
    out.reserve(total);
    out += make_pat();
    out += make_pmt(format.adts.has_value());
    for (std::size_t i = 0; i < video_groups->size(); ++i) {
        out += (*video_groups)[i].bytes;
        if (i < audio_groups.size()) out += audio_groups[i].bytes;
    }
    return out;
}

std::expected<std::string, std::string> make_segment(const mp4::Mp4Meta& meta, std::span<const mp4::Sample> video,
                                                     std::optional<std::span<const mp4::Sample>> audio) {
    SegmentFormat format{video_format(meta), meta.audio && audio ? make_header_fixed28bit(meta.audio->mp4a) : std::nullopt,
                         meta.audio ? meta.audio->timescale : 0};
    if (format.video.nal_length_size < 1 || format.video.nal_length_size > 4)
        return std::unexpected(std::string("unsupported NAL unit length size"));
    auto video_packets = mp4::video_packets(meta, video);
    if (!video_packets) return std::unexpected(video_packets.error());
    std::vector<MediaPacket> audio_packets;
    if (format.adts) {
        auto read = mp4::audio_packets(*meta.audio, *audio);
        if (!read) return std::unexpected(read.error());
        audio_packets = std::move(*read);
    }
    return make_segment(format, *video_packets, audio_packets);
}

std::uint64_t segment_size_at_most(const mp4::Mp4Meta& meta, const mp4::Segment& seg) {
    std::uint64_t size = 2 * kPacketSize;  // PAT and PMT
    const VideoFormat format = video_format(meta);
    const std::int64_t pictures = static_cast<std::int64_t>(std::min(meta.stsz.size(), meta.timestamps.size()));
    const std::int64_t last = std::min<std::int64_t>(seg.last_video_sample, pictures - 1);
    auto sync = std::lower_bound(meta.stss.begin(), meta.stss.end(), std::uint64_t{seg.first_video_sample} + 1,
                                 [](std::uint32_t n, std::uint64_t v) { return n < v; });

    const mp4::AudioTrak* audio = meta.audio ? &*meta.audio : nullptr;
    std::int64_t frame = seg.first_audio_sample;
    const std::int64_t last_frame =
        audio ? std::min<std::int64_t>(seg.last_audio_sample,
                                       static_cast<std::int64_t>(std::min(audio->stsz.size(), audio->timestamps.size())) - 1)
              : -1;
    std::uint64_t payload = 0;  // of the PES being filled
    const auto flush = [&] {
        if (payload != 0) size += pes_packets_size(kAudioPesHeaderSize + payload, kAudioAdaptationSize);
        payload = 0;
    };

    for (std::int64_t v = seg.first_video_sample; v <= last; ++v) {
        const bool key = sync != meta.stss.end() && *sync == v + 1;
        if (key) ++sync;
        const auto picture = annexb_size_at_most(format, meta.stsz[static_cast<std::size_t>(v)].size, key);
        size += pes_packets_size(kVideoPesHeaderSize + picture, kVideoAdaptationSize);
        // The sound before the next picture's decode time; the last picture takes the rest.
        const bool open = v == last;
        const std::uint64_t end =
            open ? 0 : to_clock(meta.timestamps[static_cast<std::size_t>(v + 1)], meta.timescale, kPesClock);
        for (; frame <= last_frame; ++frame) {
            const auto at = static_cast<std::size_t>(frame);
            if (!open && to_clock(audio->timestamps[at], audio->timescale, kPesClock) >= end) break;
            const std::uint64_t bytes = kAdtsHeaderSize + std::uint64_t{audio->stsz[at].size};
            if (payload != 0 && payload + bytes > kMaxAudioPayload) flush();
            payload += bytes;
        }
        flush();
    }
    return size;
}

std::expected<std::string, std::string> remux_segment(const file_format::MediaFile& file, const mp4::SampleList& list) {
    if (!list.meta) return std::unexpected(std::string("can not find mp4 meta info in cache"));
    const mp4::Mp4Meta& meta = *list.meta;
    auto video = mp4::read_samples(file, list.video, meta);
    if (!video) return std::unexpected(video.error());
    std::optional<std::vector<mp4::Sample>> audio;
    if (list.audio && meta.audio) {
        auto read = mp4::read_samples(file, *list.audio, *meta.audio);
        if (!read) return std::unexpected(read.error());
        audio = std::move(*read);
    }
    return make_segment(meta, *video, audio ? std::optional<std::span<const mp4::Sample>>(*audio) : std::nullopt);
}

}  // namespace zeri::file_format::ts::writer
