// What the MP4 file publisher makes of a file's sample tables: the samples of each track in
// milliseconds, one sending order for both, NAL lengths widened to the 4 bytes the sequence header
// announces, the AAC sequence header and the onMetaData list; the packet writer makes the media
// messages. Pure: the caller reads the samples' bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "file_format/mp4/moov.h"
#include "rtmp/common.h"
#include "rtmp/commands.h"

namespace zeri::rtmp {

enum class SampleKind : std::uint8_t { Video, Audio };

// A plan keeps one for every sample of a file: the flags share the first word with the timestamp.
struct MediaSample {
    SampleKind kind = SampleKind::Video;
    bool is_key = false;                // a sync sample (video)
    std::uint32_t timestamp = 0;        // decode time from the track's start, ms
    std::uint64_t offset = 0;           // in the file
    std::uint32_t delta = 0;            // since the previous sample of the track, ms
    std::uint32_t size = 0;
    std::int32_t composition_time = 0;  // presentation - decode time, ms (video)

    bool operator==(const MediaSample&) const = default;
};

// Ticks of a timescale to milliseconds, rounded half away from zero, clamped to 32 bits.
std::uint32_t ticks_to_ms(std::uint64_t ticks, std::uint32_t timescale);

// The video samples in decoding order, with the sync samples marked and the composition offsets
// of `ctts` (shifted so that none is negative) in milliseconds.
std::vector<MediaSample> get_video_sample_list(const file_format::mp4::Mp4Meta& meta);
std::vector<MediaSample> get_audio_sample_list(const file_format::mp4::AudioTrak& audio);
// Both lists in one time order: after each video sample, the audio samples that come before the
// next video sample; an audio sample as late as a video sample follows it.
std::vector<MediaSample> sort_sample_list(std::vector<MediaSample> video, std::vector<MediaSample> audio);
// The same order of both tracks, with every offset filled from the
// chunks as update_all_sample_offset2 fills it, made straight from the record: one list, sized
// once, and nothing copied of the tables. The stss of the record sorted, as the reader leaves it.
std::vector<MediaSample> make_sending_order(const file_format::mp4::Mp4Meta& meta);

// Where the track ends, ms: its last decode time plus its last sample's duration.
std::uint32_t track_end_ms(const file_format::mp4::SampleTables& track);

// The sample's NAL units behind 4-byte lengths, as the AVC sequence header announces, from the
// file's `nal_length_size`-byte lengths; nothing when a length runs past the sample.
std::optional<Buffer> to_four_byte_lengths(ByteView sample, std::uint8_t nal_length_size);

Buffer make_rtmp_for_aac_header(const file_format::mp4::AudioTrak& audio);

std::vector<MetaItem> get_meta_list(const file_format::mp4::Mp4Meta& meta);

}  // namespace zeri::rtmp
