#include "file_format/mp4/segment.h"

#include <algorithm>

#include <fmt/format.h>

#include "file_format/ts/writer/segment.h"

namespace zeri::file_format::mp4 {

namespace segment_detail {

// A decode time of the video track as a bound on audio times: compared exactly across the two
// timescales (ticks below 2^64 times a timescale below 2^32 fit 128 bits).
struct VideoTime {
    std::uint64_t ticks;
    std::uint32_t timescale;
};

// The first audio sample that starts at or after `t`.
std::uint32_t first_audio_at(const SampleTables& audio, VideoTime t) {
    const auto& ta = audio.timestamps;
    auto it = std::partition_point(ta.begin(), ta.end(), [&](std::uint64_t a) {
        return static_cast<unsigned __int128>(a) * t.timescale < static_cast<unsigned __int128>(t.ticks) * audio.timescale;
    });
    return static_cast<std::uint32_t>(it - ta.begin());
}

// The audio range of a segment whose video spans [start, end) in decode time; the first segment
// reaches back to the start of the audio and the last to its end.
void audio_range(const Mp4Meta& meta, std::optional<VideoTime> start, std::optional<VideoTime> end, Segment& seg) {
    if (!meta.audio) return;
    const auto& audio = *meta.audio;
    const std::uint32_t first = start ? first_audio_at(audio, *start) : 0;
    const std::uint32_t past = end ? first_audio_at(audio, *end) : static_cast<std::uint32_t>(audio.timestamps.size());
    if (past <= first) {
        seg.first_audio_sample = 0;
        seg.last_audio_sample = -1;
        return;
    }
    seg.first_audio_sample = first;
    seg.last_audio_sample = static_cast<std::int32_t>(past - 1);
}

// When the last of the segment's pictures is shown to its end, in video ticks: its decode times
// end at `end`, and a picture is shown from its decode time and composition offset until the next
// one's decode time (the last one's, by `last_delta`).
std::uint64_t pictures_shown_until(const Mp4Meta& meta, const Segment& seg, std::uint64_t end, std::uint64_t last_delta) {
    const auto& ts = meta.timestamps;
    std::uint64_t until = end;
    for (std::uint64_t v = seg.first_video_sample; v <= seg.last_video_sample && v < ts.size(); ++v) {
        const std::uint64_t next = v + 1 < ts.size() ? ts[v + 1] : ts[v] + last_delta;
        const std::int64_t lag = meta.composition_offset(static_cast<std::uint32_t>(v)) + std::int64_t{meta.composition_shift};
        until = std::max(until, next + static_cast<std::uint64_t>(std::max<std::int64_t>(lag, 0)));
    }
    return until;
}

// The seconds by which the segment's sound outlasts its pictures, when some of it begins after
// they are shown (sound that outlasts the video goes to the last segment). Sound that begins
// while they are shown and runs a frame past them ends with them, as tracks that end together do.
// The pictures' decode times end at `end`.
std::optional<double> sound_past(const Mp4Meta& meta, const Segment& seg, VideoTime end, std::uint64_t last_delta) {
    if (!meta.audio || seg.last_audio_sample < static_cast<std::int64_t>(seg.first_audio_sample)) return std::nullopt;
    const auto& audio = *meta.audio;
    const auto& ta = audio.timestamps;
    const auto last = static_cast<std::size_t>(seg.last_audio_sample);
    if (audio.timescale == 0 || last >= ta.size()) return std::nullopt;
    const auto begins_before = [&](std::uint64_t video_ticks) {
        return static_cast<unsigned __int128>(ta[last]) * end.timescale <
               static_cast<unsigned __int128>(video_ticks) * audio.timescale;
    };
    // No picture is shown before its decode time: most segments are told without a walk.
    if (begins_before(end.ticks)) return std::nullopt;
    const std::uint64_t shown = pictures_shown_until(meta, seg, end.ticks, last_delta);
    if (begins_before(shown)) return std::nullopt;
    const std::uint64_t length =
        last + 1 < ta.size() ? ta[last + 1] - ta[last] : (audio.stts.empty() ? 0 : audio.stts.back().sample_delta);
    return static_cast<double>(ta[last] + length) / audio.timescale - static_cast<double>(shown) / end.timescale;
}

// The samples of a segment's ranges and their bytes (ranges past a table count what lies in it),
// and what the writer makes of them: known once `made` is counted.
struct Cost {
    std::uint64_t samples = 0;
    std::uint64_t bytes = 0;
    std::uint64_t made = 0;

    std::uint64_t most_made() const { return std::min(kCostPerByte * bytes + kCostAllowance, kMaxSegmentCost); }
    std::uint64_t records() const { return samples * kSampleRecordCost; }
};

Cost cost_of(const Mp4Meta& meta, const Segment& seg) {
    const auto totals = ts::writer::segment_totals(meta, seg);
    Cost cost{totals.pictures + totals.frames, totals.picture_bytes + totals.frame_bytes};
    // Counted sample by sample only where the bound from the totals does not clear the segment.
    cost.made = ts::writer::segment_size_bound(meta, totals);
    if (cost.made > cost.most_made()) cost.made = ts::writer::segment_size_at_most(meta, seg);
    return cost;
}

}  // namespace segment_detail

using namespace segment_detail;

std::vector<Segment> read_segments(const Mp4Meta& meta, std::uint32_t segment_duration_ms) {
    std::vector<Segment> out;
    const auto& ts = meta.timestamps;
    const auto& sync = meta.stss;  // sorted sample numbers from 1, all below the sample count
    const std::size_t n = ts.size();
    const std::uint32_t scale = meta.timescale;
    if (n == 0 || scale == 0 || n != meta.stsz.size()) return out;
    const std::uint64_t target = std::uint64_t{segment_duration_ms / 1000} * scale;
    const std::uint64_t last_delta = meta.stts.empty() ? 0 : meta.stts.back().sample_delta;

    std::size_t k = 0;  // position in `sync` of the segment's first sample
    while (k < sync.size()) {
        const std::uint32_t start = sync[k] - 1;
        const std::uint64_t t0 = ts[start];
        // The first sample at or after the target point.
        const auto j = static_cast<std::size_t>(std::lower_bound(ts.begin() + start + 1, ts.end(), t0 + target) - ts.begin());
        // The cut: the last sync sample after the start and at or before j; else the next sync
        // sample after the start (the group of pictures outlasts the target); else the end.
        std::size_t next_k = sync.size();
        if (j < n) {
            const auto upto = std::upper_bound(sync.begin() + k + 1, sync.end(), static_cast<std::uint32_t>(j + 1));
            next_k = static_cast<std::size_t>(upto - sync.begin());
            if (next_k > k + 1) --next_k;  // the last one at or before j
        }
        const std::size_t cut = next_k < sync.size() ? sync[next_k] - 1 : n;
        Segment seg;
        seg.first_video_sample = start;
        seg.last_video_sample = static_cast<std::uint32_t>(cut - 1);
        const std::uint64_t t1 = cut < n ? ts[cut] : ts[n - 1] + last_delta;
        seg.duration = static_cast<float>(t1 - t0) / static_cast<float>(scale);
        audio_range(meta, out.empty() ? std::nullopt : std::optional<VideoTime>({t0, scale}),
                    cut < n ? std::optional<VideoTime>({ts[cut], scale}) : std::nullopt, seg);
        // The segment lasts as long as its sound plays.
        if (const auto past = sound_past(meta, seg, {t1, scale}, last_delta))
            seg.duration = static_cast<float>(static_cast<double>(t1 - t0) / scale + *past);
        out.push_back(seg);
        k = next_k;
    }
    return out;
}

std::expected<void, std::string> check_segment_costs(const Mp4Meta& meta, const std::vector<Segment>& segments) {
    for (std::size_t n = 0; n < segments.size(); ++n) {
        const Cost cost = cost_of(meta, segments[n]);
        if (cost.made > kCostPerByte * cost.bytes + kCostAllowance)
            return std::unexpected(fmt::format("the segment {} of {} samples in {} bytes would come to {} bytes, more than "
                                               "{} times their bytes and {}",
                                               n, cost.samples, cost.bytes, cost.made, kCostPerByte, kCostAllowance));
        if (cost.records() > kCostPerByte * cost.bytes + kRecordAllowance)
            return std::unexpected(fmt::format("the segment {} of {} samples in {} bytes would keep {} bytes of records of "
                                               "its samples, more than {} times their bytes and {}",
                                               n, cost.samples, cost.bytes, cost.records(), kCostPerByte, kRecordAllowance));
        if (cost.made > kMaxSegmentCost)
            return std::unexpected(fmt::format("the segment {} of {} samples in {} bytes would come to {} bytes, more than {}",
                                               n, cost.samples, cost.bytes, cost.made, kMaxSegmentCost));
    }
    return {};
}

Mp4SegmentList& SEGMENT_LIST() {
    static Mp4SegmentList list(MEDIA_CACHE(), [](const CachedSegments& c) {
        return heap_bytes(c.segments) + (c.meta ? sizeof(Mp4Meta) + heap_bytes(*c.meta) : 0);
    });
    return list;
}

void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments) {
    auto meta = get_meta_from_cache(path, file);
    add_segments_to_cache(std::move(path), file, std::move(segments), std::move(meta));
}

void add_segments_to_cache(std::string path, const FileIdentity& file, std::vector<Segment> segments,
                           std::shared_ptr<const Mp4Meta> meta) {
    SEGMENT_LIST().put(std::move(path), file, {std::move(meta), std::move(segments)});
}

std::expected<SampleList, std::string> get_sample_list(const std::string& path, const FileIdentity& file,
                                                       std::uint16_t segment) {
    auto cached = SEGMENT_LIST().get(path, file);
    if (!cached) return std::unexpected(std::string("can not find segments in cache"));
    if (segment >= cached->segments.size()) return std::unexpected(std::string("the segment sequence number of the request is invalid"));
    if (!cached->meta) return std::unexpected(std::string("can not find mp4 meta info in cache"));
    const Segment& seg = cached->segments[segment];
    const Mp4Meta& meta = *cached->meta;
    // A list paired with its own record always fits it; checked all the same, as no copy may run
    // past a table.
    const auto slice = [](const std::vector<StszUnit>& stsz, std::int64_t first,
                          std::int64_t last) -> std::optional<std::vector<StszUnit>> {
        if (last < first) return std::vector<StszUnit>{};
        if (last >= static_cast<std::int64_t>(stsz.size())) return std::nullopt;
        return std::vector<StszUnit>(stsz.begin() + first, stsz.begin() + last + 1);
    };
    SampleList list;
    list.meta = cached->meta;
    auto video = slice(meta.stsz, seg.first_video_sample, seg.last_video_sample);
    if (!video) return std::unexpected(std::string("the segment does not fit the mp4 meta info"));
    list.video = std::move(*video);
    if (meta.audio) {
        list.audio = slice(meta.audio->stsz, seg.first_audio_sample, seg.last_audio_sample);
        if (!list.audio) return std::unexpected(std::string("the segment does not fit the mp4 meta info"));
    }
    return list;
}

}  // namespace zeri::file_format::mp4
