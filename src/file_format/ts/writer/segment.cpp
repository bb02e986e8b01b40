#include "file_format/ts/writer/segment.h"

#include "file_format/ts/writer/audio.h"
#include "file_format/ts/writer/video.h"

namespace zeri::file_format::ts::writer {

namespace mp4 = file_format::mp4;

std::expected<std::string, std::string> make_segment(const mp4::Mp4Meta& meta, std::span<const mp4::Sample> video,
                                                     std::optional<std::span<const mp4::Sample>> audio) {
    const std::optional<AdtsFixed> fixed = meta.audio && audio ? make_header_fixed28bit(meta.audio->mp4a) : std::nullopt;
    auto video_groups = make_ts_group_by_pts(meta, video);
    if (!video_groups) return std::unexpected(video_groups.error());
    std::vector<Group> audio_groups;
    if (fixed) {
        std::vector<std::uint64_t> dts;
        dts.reserve(video_groups->size());
        for (const auto& g : *video_groups) dts.push_back(g.dts);
        auto groups = make_ts_group_by_pts(dts, *fixed, *meta.audio, *audio);
        if (!groups) return std::unexpected(groups.error());
        audio_groups = std::move(*groups);
    }

    std::size_t total = 2 * kPacketSize;
    for (const auto& g : *video_groups) total += g.bytes.size();
    for (const auto& g : audio_groups) total += g.bytes.size();
    std::string out;
    out.reserve(total);
    out += make_pat();
    out += make_pmt(fixed.has_value());
    for (std::size_t i = 0; i < video_groups->size(); ++i) {
        out += (*video_groups)[i].bytes;
        if (i < audio_groups.size()) out += audio_groups[i].bytes;
    }
    return out;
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
