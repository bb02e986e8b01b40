// A whole TS segment of an MP4 file: PAT, PMT, then video group i followed by audio group i.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "file_format/file.h"
#include "file_format/mp4/avdata.h"
#include "file_format/mp4/segment.h"
#include "file_format/packet.h"
#include "file_format/ts/writer/adts.h"
#include "file_format/ts/writer/video.h"

namespace zeri::file_format::ts::writer {

// What the writer needs of the streams besides their packets; no `adts` writes video only.
struct SegmentFormat {
    VideoFormat video;
    std::optional<AdtsFixed> adts;
    std::uint32_t audio_timescale = 0;
};

// The writer: video packet i then the audio packets of its interval (see the audio groups).
std::expected<std::string, std::string> make_segment(const SegmentFormat& format, std::span<const MediaPacket> video,
                                                     std::span<const MediaPacket> audio);

// The MP4 reader's packets into the writer. The audio goes in when the file has an audio track, `audio` is given (get_sample_list gives it
// for every segment of such a file, empty or not) and its codec can be told in ADTS; otherwise the
// PMT lists video only.
std::expected<std::string, std::string> make_segment(const file_format::mp4::Mp4Meta& meta,
                                                     std::span<const file_format::mp4::Sample> video,
                                                     std::optional<std::span<const file_format::mp4::Sample>> audio);

// The bytes the above makes of the segment `seg` of the file, at most, counted from the tables
// alone as the writer lays them out: the pictures' NAL units as long as their samples allow, the
// sound of each picture's interval in PES as full as their length lets them be. Sound the writer
// leaves out (a codec ADTS can not tell) is counted all the same. Linear in the segment's samples;
// it keeps nothing.
std::uint64_t segment_size_at_most(const file_format::mp4::Mp4Meta& meta, const file_format::mp4::Segment& seg);

// The samples of a segment's ranges (ranges past a table count what lies in it), added up.
struct SegmentTotals {
    std::uint64_t pictures = 0;
    std::uint64_t key_pictures = 0;  // sync samples among them
    std::uint64_t picture_bytes = 0;
    std::uint64_t frames = 0;  // of sound
    std::uint64_t frame_bytes = 0;
};
// Linear in the segment's samples, as a walk of their sizes.
SegmentTotals segment_totals(const file_format::mp4::Mp4Meta& meta, const file_format::mp4::Segment& seg);

// At least segment_size_at_most of any segment of the file whose samples add up to these totals,
// from the totals alone: every PES as if its last packet held one byte, as many sound PES as the
// pictures and the full ones can make. An ordinary segment comes to little more than its bytes by
// it too; the exact count is needed only where this one reaches a bound.
std::uint64_t segment_size_bound(const file_format::mp4::Mp4Meta& meta, const SegmentTotals& totals);

// Reads the samples of a segment (get_sample_list) from the open file and remuxes them as above. Any read
// that fails or comes short fails the whole segment.
std::expected<std::string, std::string> remux_segment(const file_format::MediaFile& file,
                                                      const file_format::mp4::SampleList& list);

}  // namespace zeri::file_format::ts::writer
