/*
 * Pairs samples with the times their track's tables hold for them, looked up by sample index. The
 * list functions run the single-sample ones through one shared loop, so both ways give the same
 * packets. A packet only borrows its sample's bytes, so the samples must outlive the packets.
 */
#include "file_format/mp4/packets.h"

#include <algorithm>

namespace zeri::file_format::mp4 {

namespace packets_detail {

std::string_view view(const Sample& s) {
    return {reinterpret_cast<const char*>(s.data.data()), s.data.size()};
}

// Each sample's packet, in order; the first sample that has none ends the list with its error.
template <class One>
std::expected<std::vector<MediaPacket>, std::string> each_packet(std::span<const Sample> samples, One one) {
    std::vector<MediaPacket> out;
    out.reserve(samples.size());
    for (const auto& s : samples) {
        auto packet = one(s);
        // Packets made before the failure are dropped with the list: the caller gets all of them
        // or only the error.
        if (!packet) return std::unexpected(std::move(packet.error()));
        out.push_back(*packet);
    }
    return out;
}

}  // namespace packets_detail

using namespace packets_detail;

std::expected<MediaPacket, std::string> video_packet(const Mp4Meta& meta, const Sample& s) {
    // Guards the table lookup below.
    if (s.index >= meta.timestamps.size()) return std::unexpected(std::string("a video sample outside its track"));
    const std::uint64_t dts = meta.timestamps[s.index];
    // Presentation times move by the track's shift so that none precedes its decode time.
    const std::int64_t pts = static_cast<std::int64_t>(dts) + meta.composition_offset(s.index) + meta.composition_shift;
    // The sum is signed and raised to 0 before the cast, as a negative one would turn into an
    // enormous time. With decode time 0, offset -1024 and shift 512, the sum of -512 becomes 0.
    return MediaPacket{StreamKind::Video, static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0)), dts,
                       meta.is_sync_sample(s.index), view(s)};
}

std::expected<MediaPacket, std::string> audio_packet(const SampleTables& audio, const Sample& s) {
    if (s.index >= audio.timestamps.size()) return std::unexpected(std::string("an audio sample outside its track"));
    const std::uint64_t t = audio.timestamps[s.index];
    // Audio has no composition offset here, so one time serves as both pts and dts.
    return MediaPacket{StreamKind::Audio, t, t, true, view(s)};
}

std::expected<std::vector<MediaPacket>, std::string> video_packets(const Mp4Meta& meta, std::span<const Sample> samples) {
    return each_packet(samples, [&](const Sample& s) { return video_packet(meta, s); });
}

std::expected<std::vector<MediaPacket>, std::string> audio_packets(const SampleTables& audio,
                                                                   std::span<const Sample> samples) {
    return each_packet(samples, [&](const Sample& s) { return audio_packet(audio, s); });
}

}  // namespace zeri::file_format::mp4
