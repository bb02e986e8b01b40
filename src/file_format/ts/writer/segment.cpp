/*
 * Joins the pictures and sound of an MP4 segment into one TS string, and works out from the sample
 * tables how long that string can get. remux_segment reads the samples, one make_segment turns
 * them into packets, and the other groups those into TS packets and interleaves them. The size
 * functions touch no sample data: segment_size_at_most walks the tables picture by picture, while
 * segment_size_bound needs just the sums from segment_totals. Both repeat the writer's layout
 * through shared constants and helpers, so a change to the packet layout has to reach them too.
 */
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
        // Sound is split at the pictures' 90 kHz decode times, so the video groups have to exist
        // first.
        std::vector<std::uint64_t> dts;
        dts.reserve(video_groups->size());
        for (const auto& g : *video_groups) dts.push_back(g.dts);
        auto groups = make_ts_group_by_pts(dts, *format.adts, format.audio_timescale, audio);
        if (!groups) return std::unexpected(groups.error());
        audio_groups = std::move(*groups);
    }

    // Counts the two tables and the finished groups up front, so the appends below need no
    // reallocation.
    std::size_t total = 2 * kPacketSize;
    for (const auto& g : *video_groups) total += g.bytes.size();
    for (const auto& g : audio_groups) total += g.bytes.size();
    std::string out;
    out.reserve(total);
    out += make_pat();
    out += make_pmt(format.adts.has_value());
    for (std::size_t i = 0; i < video_groups->size(); ++i) {
        out += (*video_groups)[i].bytes;
        // Without ADTS audio_groups is empty, and the index check lets the same loop write video
        // alone.
        if (i < audio_groups.size()) out += audio_groups[i].bytes;
    }
    return out;
}

std::expected<std::string, std::string> make_segment(const mp4::Mp4Meta& meta, std::span<const mp4::Sample> video,
                                                     std::optional<std::span<const mp4::Sample>> audio) {
    // The ADTS header is asked for only when both the track and its samples are there, so a set
    // adts further down also means that meta.audio and audio can be dereferenced.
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
    // Clipped to the shorter table, because the loop reads both sizes and times. The arithmetic is
    // signed so that an empty table gives last = -1 and no pass.
    const std::int64_t pictures = static_cast<std::int64_t>(std::min(meta.stsz.size(), meta.timestamps.size()));
    const std::int64_t last = std::min<std::int64_t>(seg.last_video_sample, pictures - 1);
    // Finds the first sync sample at or after the segment's start. Table numbers count from 1 and
    // v from 0, so a segment starting at sample 30 looks for 31.
    auto sync = std::lower_bound(meta.stss.begin(), meta.stss.end(), std::uint64_t{seg.first_video_sample} + 1,
                                 [](std::uint32_t n, std::uint64_t v) { return n < v; });

    const mp4::AudioTrak* audio = meta.audio ? &*meta.audio : nullptr;
    std::int64_t frame = seg.first_audio_sample;
    // With no audio track this is -1, which keeps the inner loop from running and audio from being
    // dereferenced.
    const std::int64_t last_frame =
        audio ? std::min<std::int64_t>(seg.last_audio_sample,
                                       static_cast<std::int64_t>(std::min(audio->stsz.size(), audio->timestamps.size())) - 1)
              : -1;
    std::uint64_t payload = 0;  // of the PES being filled
    // Closes the sound PES being filled. An interval without frames adds nothing, as it gets no
    // packets.
    const auto flush = [&] {
        if (payload != 0) size += pes_packets_size(kAudioPesHeaderSize + payload, kAudioAdaptationSize);
        payload = 0;
    };

    for (std::int64_t v = seg.first_video_sample; v <= last; ++v) {
        // The iterator moves along with v, which saves a search per picture but relies on
        // ascending sync numbers.
        const bool key = sync != meta.stss.end() && *sync == v + 1;
        if (key) ++sync;
        const auto picture = annexb_size_at_most(format, meta.stsz[static_cast<std::size_t>(v)].size, key);
        size += pes_packets_size(kVideoPesHeaderSize + picture, kVideoAdaptationSize);
        // The sound before the next picture's decode time; the last picture takes the rest.
        const bool open = v == last;
        // v + 1 stays inside the table because the last picture takes the open branch, where end
        // is not used.
        const std::uint64_t end =
            open ? 0 : to_clock(meta.timestamps[static_cast<std::size_t>(v + 1)], meta.timescale, kPesClock);
        for (; frame <= last_frame; ++frame) {
            const auto at = static_cast<std::size_t>(frame);
            // The tracks have different timescales, so times are compared at 90 kHz. A frame
            // exactly at the next picture's time goes to that picture; frame keeps its place
            // between pictures, so none is counted twice.
            if (!open && to_clock(audio->timestamps[at], audio->timescale, kPesClock) >= end) break;
            const std::uint64_t bytes = kAdtsHeaderSize + std::uint64_t{audio->stsz[at].size};
            // The check for a non-empty payload lets a frame larger than the limit have a PES of
            // its own.
            if (payload != 0 && payload + bytes > kMaxAudioPayload) flush();
            payload += bytes;
        }
        // A sound PES does not run on into the next picture's interval.
        flush();
    }
    return size;
}

namespace bound_detail {

void add_range(const std::vector<mp4::StszUnit>& stsz, std::int64_t first, std::int64_t last, std::uint64_t& count,
               std::uint64_t& bytes) {
    // Signed, so an empty table gives -1 and the loop adds nothing.
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(stsz.size()) - 1);
    for (std::int64_t i = std::max<std::int64_t>(first, 0); i <= last; ++i) {
        ++count;
        bytes += stsz[static_cast<std::size_t>(i)].size;
    }
}

// The bytes append_pes_packets makes of `count` PES of `pes` bytes in all, at most: each takes
// one packet and one more for every 184 bytes past the room of its first, rounded up.
unsigned __int128 pes_packets_bound(unsigned __int128 count, unsigned __int128 pes, std::size_t adaptation) {
    // Of the 184 bytes behind the packet header, the adaptation field takes its length byte and
    // its content: 176 are left for a video PES.
    const std::uint64_t room = 184 - 1 - adaptation;  // as in pes_packets_size
    // Adding 183 - room per PES covers the rounding up of its last packet. One PES of 400 bytes
    // with a 7-byte adaptation gives 188 + 416 = 604, against the three packets, 564 bytes, it
    // really takes.
    return count * kPacketSize + ((pes + count * (183 - room)) * kPacketSize + 183) / 184;
}

}  // namespace bound_detail

using namespace bound_detail;

SegmentTotals segment_totals(const mp4::Mp4Meta& meta, const mp4::Segment& seg) {
    SegmentTotals t;
    add_range(meta.stsz, seg.first_video_sample, seg.last_video_sample, t.pictures, t.picture_bytes);
    if (t.pictures != 0) {
        // The difference of two searches counts the sync samples in the range: 5 pictures from
        // index 10 have the numbers 11 to 15, so it is key(16) - key(11).
        const auto key = [&](std::uint64_t number) {
            return std::lower_bound(meta.stss.begin(), meta.stss.end(), number,
                                    [](std::uint32_t n, std::uint64_t v) { return n < v; });
        };
        // Sync sample numbers count from 1.
        t.key_pictures = static_cast<std::uint64_t>(key(std::uint64_t{seg.first_video_sample} + t.pictures + 1) -
                                                    key(std::uint64_t{seg.first_video_sample} + 1));
    }
    if (meta.audio) add_range(meta.audio->stsz, seg.first_audio_sample, seg.last_audio_sample, t.frames, t.frame_bytes);
    return t;
}

std::uint64_t segment_size_bound(const mp4::Mp4Meta& meta, const SegmentTotals& t) {
    using Wide = unsigned __int128;
    const VideoFormat format = video_format(meta);
    // annexb_size_at_most of each picture, added up: the units of all of them are no more than
    // their bytes give taken together.
    const std::uint64_t plain = annexb_size_at_most(format, 0, false);
    // A size of 0 leaves just the fixed costs, so the difference is what the parameter sets add to
    // a key picture.
    const std::uint64_t sets = annexb_size_at_most(format, 0, true) - plain;
    const std::uint64_t l = format.nal_length_size;
    Wide es = Wide{t.pictures} * (kVideoPesHeaderSize + plain) + Wide{t.key_pictures} * sets + t.picture_bytes;
    // Dividing the sum gives no less than adding the pictures' own quotients: with 2-byte lengths,
    // samples of 4 and 5 bytes hold one unit each, and 9 / 3 allows three.
    if (l >= 1 && l < 4) es += Wide{4 - l} * (t.picture_bytes / (l + 1));
    // A sound PES ends at a picture's interval or when the next frame would not fit: the frame
    // that opens the next one and the full one come to more than the most one PES holds, so no
    // more of those than twice the payload over that.
    const Wide payload = Wide{kAdtsHeaderSize} * t.frames + t.frame_bytes;
    // A sound PES holds at least one frame, hence the cap at t.frames.
    const Wide sound_pes = std::min<Wide>(t.frames, Wide{t.pictures} + 2 * payload / (kMaxAudioPayload + 1));
    const Wide size = 2 * kPacketSize + pes_packets_bound(t.pictures, es, kVideoAdaptationSize) +
                      pes_packets_bound(sound_pes, payload + sound_pes * kAudioPesHeaderSize, kAudioAdaptationSize);
    // The sums are kept in 128 bits, so a huge total is clamped here instead of wrapping to a
    // small one.
    return size > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(size);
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
    // An empty but present list still counts as audio, so the PMT can list the stream for a
    // segment without sound. The spans point into the local vectors, which outlive the call.
    return make_segment(meta, *video, audio ? std::optional<std::span<const mp4::Sample>>(*audio) : std::nullopt);
}

}  // namespace zeri::file_format::ts::writer
