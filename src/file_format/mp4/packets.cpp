#include "file_format/mp4/packets.h"

#include <algorithm>

namespace zeri::file_format::mp4 {

namespace packets_detail {

std::string_view view(const Sample& s) {
    return {reinterpret_cast<const char*>(s.data.data()), s.data.size()};
}

}  // namespace packets_detail

using namespace packets_detail;

std::expected<std::vector<MediaPacket>, std::string> video_packets(const Mp4Meta& meta, std::span<const Sample> samples) {
    std::vector<MediaPacket> out;
    out.reserve(samples.size());
    for (const auto& s : samples) {
        if (s.index >= meta.timestamps.size()) return std::unexpected(std::string("a video sample outside its track"));
        const std::uint64_t dts = meta.timestamps[s.index];
        // Presentation times move by the track's shift so that none precedes its decode time.
        const std::int64_t pts = static_cast<std::int64_t>(dts) + meta.composition_offset(s.index) + meta.composition_shift;
        out.push_back({StreamKind::Video, static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0)), dts,
                       meta.is_sync_sample(s.index), view(s)});
    }
    return out;
}

std::expected<std::vector<MediaPacket>, std::string> audio_packets(const SampleTables& audio,
                                                                   std::span<const Sample> samples) {
    std::vector<MediaPacket> out;
    out.reserve(samples.size());
    for (const auto& s : samples) {
        if (s.index >= audio.timestamps.size()) return std::unexpected(std::string("an audio sample outside its track"));
        const std::uint64_t t = audio.timestamps[s.index];
        out.push_back({StreamKind::Audio, t, t, true, view(s)});
    }
    return out;
}

}  // namespace zeri::file_format::mp4
