#include "file_format/ts/writer/video.h"

#include "file_format/mp4/packets.h"
#include "file_format/ts/writer/pes.h"

namespace zeri::file_format::ts::writer {

namespace mp4 = file_format::mp4;

namespace video_detail {

constexpr std::uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kNalAud = 9;
// The access unit delimiter each picture begins with: behind its start code, any slice types.
constexpr char kDelimiter[] = "\x00\x00\x00\x01\x09\xF0";
constexpr std::size_t kDelimiterSize = sizeof kDelimiter - 1;

void append_nal(std::string& es, Bytes nal) {
    es.append(reinterpret_cast<const char*>(kStartCode), sizeof kStartCode);
    es.append(reinterpret_cast<const char*>(nal.data()), nal.size());
}

// The sample's length-prefixed NAL units in Annex B. Its own delimiters are dropped: each access
// unit gets exactly one, written first.
std::expected<void, std::string> append_annexb(std::string& es, Bytes data, unsigned length_size) {
    const bool whole = for_each_nal_unit(data, length_size, [&](Bytes nal) {
        if (!nal.empty() && (nal[0] & 0x1F) != kNalAud) append_nal(es, nal);
    });
    if (!whole) return std::unexpected(std::string("a NAL unit runs past the end of its sample"));
    return {};
}

}  // namespace video_detail

using namespace video_detail;

VideoFormat video_format(const mp4::Mp4Meta& meta) {
    return {meta.timescale, meta.avc1.sps, meta.avc1.pps, meta.avc1.nal_length_size};
}

std::uint64_t annexb_size_at_most(const VideoFormat& format, std::uint64_t sample_size, bool key) {
    std::uint64_t es = kDelimiterSize + (key ? 2 * sizeof kStartCode + format.sps.size() + format.pps.size() : 0);
    // A unit of n bytes behind a length of l bytes becomes n behind 4: a sample holds at most one
    // unit of one byte or more in every l + 1 of its bytes (empty ones and delimiters are dropped).
    const std::uint64_t l = format.nal_length_size;
    es += sample_size;
    if (l >= 1 && l < sizeof kStartCode) es += (sizeof kStartCode - l) * (sample_size / (l + 1));
    return es;
}

std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(const VideoFormat& format,
                                                                    std::span<const MediaPacket> packets) {
    const unsigned length_size = format.nal_length_size;
    if (length_size < 1 || length_size > 4) return std::unexpected(std::string("unsupported NAL unit length size"));
    std::vector<Group> out;
    out.reserve(packets.size());
    std::uint8_t cc = 1;
    std::string es, pes;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        es.assign(kDelimiter, kDelimiterSize);
        if (packet.key) {
            append_nal(es, format.sps);
            append_nal(es, format.pps);
        }
        const Bytes data(reinterpret_cast<const std::uint8_t*>(packet.bytes.data()), packet.bytes.size());
        if (auto ok = append_annexb(es, data, length_size); !ok) return std::unexpected(ok.error());

        Group g;
        g.dts = to_clock(packet.dts, format.timescale, kPesClock);
        g.pts = to_clock(packet.pts, format.timescale, kPesClock);
        pes.clear();
        append_video_pes_header(pes, g.pts, g.dts, es.size());
        pes += es;

        // discontinuity and random access on the segment's first sample; a PCR on every one
        std::string adaptation(1, i == 0 ? '\xD0' : '\x10');
        append_pcr(adaptation, to_clock(packet.dts, format.timescale, kPcrClock));
        g.bytes.reserve((pes.size() / 184 + 2) * kPacketSize);
        append_pes_packets(g.bytes, kVideoPid, cc,
                           {reinterpret_cast<const std::uint8_t*>(adaptation.data()), adaptation.size()},
                           {reinterpret_cast<const std::uint8_t*>(pes.data()), pes.size()});
        out.push_back(std::move(g));
    }
    return out;
}

std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(const mp4::Mp4Meta& meta,
                                                                    std::span<const mp4::Sample> samples) {
    const auto format = video_format(meta);
    if (format.nal_length_size < 1 || format.nal_length_size > 4)
        return std::unexpected(std::string("unsupported NAL unit length size"));
    auto packets = mp4::video_packets(meta, samples);
    if (!packets) return std::unexpected(packets.error());
    return make_ts_group_by_pts(format, *packets);
}

}  // namespace zeri::file_format::ts::writer
