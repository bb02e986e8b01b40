#include "rtmp/mp4_file_client.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rtmp/ts_file_client.h"

namespace zeri::rtmp {

namespace {

using file_format::mp4::SampleTables;

// Sample i of a track with its times in ms; `previous`: the last sample's timestamp, kept up.
MediaSample sample_at(const SampleTables& track, SampleKind kind, std::size_t i, std::uint32_t& previous) {
    MediaSample s;
    s.kind = kind;
    s.offset = track.stsz[i].offset;
    s.size = track.stsz[i].size;
    if (i < track.timestamps.size()) {
        s.timestamp = ticks_to_ms(track.timestamps[i], track.timescale);
        s.delta = s.timestamp - previous;
        previous = s.timestamp;
        if (kind == SampleKind::Video) {
            const auto shifted = track.composition_offset(static_cast<std::uint32_t>(i)) + track.composition_shift;
            const std::int64_t presented = ticks_to_ms(track.timestamps[i] + static_cast<std::uint64_t>(shifted > 0 ? shifted : 0), track.timescale);
            s.composition_time = static_cast<std::int32_t>(std::clamp<std::int64_t>(presented - s.timestamp, 0, 0x7FFFFF));
        }
    }
    return s;
}

std::vector<MediaSample> sample_list(const SampleTables& track, SampleKind kind) {
    std::vector<MediaSample> out;
    out.reserve(track.stsz.size());
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < track.stsz.size(); ++i) out.push_back(sample_at(track, kind, i, previous));
    return out;
}

// The order of sort_sample_list over two tracks of `videos` and `audios` samples: after each video
// sample but the last, the audio samples earlier than the next video sample; then the rest.
template <class VideoMs, class AudioMs, class Emit>
void interleave(std::size_t videos, std::size_t audios, VideoMs video_ms, AudioMs audio_ms, Emit emit) {
    std::size_t a = 0;
    for (std::size_t v = 0; v < videos; ++v) {
        emit(SampleKind::Video, v);
        if (v + 1 == videos) break;
        const std::uint32_t next = video_ms(v + 1);
        while (a < audios && audio_ms(a) < next) emit(SampleKind::Audio, a++);
    }
    while (a < audios) emit(SampleKind::Audio, a++);
}

// A track's samples one after another, each with its offset from its chunk as
// update_all_sample_offset2 fills it: the chunks in order, as the reader leaves them. Each sample
// is made once, its times with it, when its time is first asked for or when it is taken; the kind
// is the walk's type, so that a sound's walk does none of a picture's work.
template <SampleKind Kind>
class TrackWalk {
public:
    explicit TrackWalk(const SampleTables& track) : track_(track) {}

    const MediaSample& peek() {
        if (!ready_) {
            next_ = make();
            ready_ = true;
        }
        return next_;
    }
    MediaSample take() {
        peek();
        ready_ = false;
        return next_;
    }

private:
    MediaSample make() {
        MediaSample s = sample_at(track_, Kind, i_, previous_ms_);
        const auto& stco = track_.stco;
        while (chunk_ < stco.size() && (stco[chunk_].first_sample > stco[chunk_].last_sample || stco[chunk_].last_sample < i_))
            ++chunk_;
        if (chunk_ < stco.size() && stco[chunk_].first_sample <= i_)
            s.offset = stco[chunk_].first_sample == i_ ? stco[chunk_].offset : offset_ + size_;
        offset_ = s.offset;
        size_ = s.size;
        ++i_;
        return s;
    }

    const SampleTables& track_;
    MediaSample next_;
    bool ready_ = false;
    std::size_t i_ = 0;
    std::uint32_t previous_ms_ = 0;
    std::size_t chunk_ = 0;
    std::uint64_t offset_ = 0;
    std::uint32_t size_ = 0;
};

}  // namespace

std::uint32_t ticks_to_ms(std::uint64_t ticks, std::uint32_t timescale) {
    if (timescale == 0) return 0;
    const double ms = std::round(static_cast<double>(ticks) / timescale * 1000.0);
    if (!(ms >= 0)) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

std::vector<MediaSample> get_video_sample_list(const file_format::mp4::Mp4Meta& meta) {
    auto out = sample_list(meta, SampleKind::Video);
    for (const auto n : meta.stss)
        if (n >= 1 && n <= out.size()) out[n - 1].is_key = true;
    return out;
}

std::vector<MediaSample> get_audio_sample_list(const file_format::mp4::AudioTrak& audio) {
    return sample_list(audio, SampleKind::Audio);
}

std::vector<MediaSample> sort_sample_list(std::vector<MediaSample> video, std::vector<MediaSample> audio) {
    std::vector<MediaSample> out;
    out.reserve(video.size() + audio.size());
    interleave(
        video.size(), audio.size(), [&](std::size_t v) { return video[v].timestamp; },
        [&](std::size_t a) { return audio[a].timestamp; },
        [&](SampleKind kind, std::size_t i) { out.push_back(kind == SampleKind::Video ? video[i] : audio[i]); });
    return out;
}

std::vector<MediaSample> make_sending_order(const file_format::mp4::Mp4Meta& meta) {
    const SampleTables* audio = meta.audio ? &*meta.audio : nullptr;
    const std::size_t videos = meta.stsz.size();
    const std::size_t audios = audio ? audio->stsz.size() : 0;
    std::vector<MediaSample> out;
    out.reserve(videos + audios);
    TrackWalk<SampleKind::Video> video_walk(meta);
    std::optional<TrackWalk<SampleKind::Audio>> audio_walk;
    if (audio) audio_walk.emplace(*audio);
    auto sync = meta.stss.begin();  // sorted, as the reader leaves it
    // The interleave asks for the times of each track's samples in the order it takes them: the
    // next sample's time is that of the sample its walk holds.
    interleave(
        videos, audios, [&](std::size_t) { return video_walk.peek().timestamp; },
        [&](std::size_t) { return audio_walk->peek().timestamp; },
        [&](SampleKind kind, std::size_t i) {
            if (kind == SampleKind::Audio) return out.push_back(audio_walk->take());
            out.push_back(video_walk.take());
            while (sync != meta.stss.end() && *sync < i + 1) ++sync;
            out.back().is_key = sync != meta.stss.end() && *sync == i + 1;
        });
    return out;
}

std::uint32_t track_end_ms(const SampleTables& track) {
    if (track.timestamps.empty()) return 0;
    std::uint64_t last_duration = 0;
    for (auto it = track.stts.rbegin(); it != track.stts.rend(); ++it)
        if (it->sample_count > 0) {
            last_duration = it->sample_delta;
            break;
        }
    return ticks_to_ms(track.timestamps.back() + last_duration, track.timescale);
}

std::optional<Buffer> to_four_byte_lengths(ByteView sample, std::uint8_t nal_length_size) {
    if (nal_length_size == 4) return Buffer(sample.begin(), sample.end());
    if (nal_length_size < 1 || nal_length_size > 4) return std::nullopt;
    Buffer out;
    out.reserve(sample.size() + sample.size() / 8 + 8);
    std::size_t at = 0;
    while (at < sample.size()) {
        if (sample.size() - at < nal_length_size) return std::nullopt;
        std::size_t length = 0;
        for (std::size_t i = 0; i < nal_length_size; ++i) length = (length << 8) | sample[at + i];
        at += nal_length_size;
        if (length > sample.size() - at) return std::nullopt;
        put_u32(out, static_cast<std::uint32_t>(length));
        out.insert(out.end(), sample.begin() + static_cast<std::ptrdiff_t>(at),
                   sample.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return out;
}

Buffer make_rtmp_for_aac_header(const file_format::mp4::AudioTrak& audio) {
    return make_aac_header_message(audio.mp4a.config);
}

std::vector<MetaItem> get_meta_list(const file_format::mp4::Mp4Meta& meta) {
    if (!meta.audio) return make_meta_list(meta.width, meta.height, std::nullopt, 0);
    return make_meta_list(meta.width, meta.height, meta.audio->mp4a.sample_rate, meta.audio->mp4a.channel_count);
}

}  // namespace zeri::rtmp
