// The sample tables of an MP4 track (stts, stsc, stsz, stco/co64, stss, ctts), each read from the
// payload of its track's `stbl` box, and its edit list (`elst`, in `edts`).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "file_format/error.h"
#include "media/common/reader.h"

namespace zeri::file_format::mp4 {

using media::common::Bytes;
using Code = MediaError::Code;

// A run of samples of one duration.
struct SttsUnit {
    std::uint32_t sample_count = 0;
    std::uint32_t sample_delta = 0;  // track timescale units
};

// A run of chunks with the same number of samples. Chunks count from 1 as stored, samples from 0.
struct StscUnit {
    std::uint32_t first_chunk = 0;
    std::uint32_t last_chunk = 0;  // derived
    std::uint32_t samples_per_chunk = 0;
    std::uint32_t first_sample = 0;  // derived
    std::uint32_t last_sample = 0;   // derived, inclusive
};

struct StszUnit {
    std::uint64_t offset = 0;  // file offset, 0 until filled (rich_table.h)
    std::uint32_t index = 0;   // sample number from 0
    std::uint32_t size = 0;
};

struct StcoUnit {
    std::uint64_t offset = 0;
    std::uint32_t first_sample = 0;  // derived
    std::uint32_t last_sample = 0;   // derived, inclusive
};

// A run of samples with one composition offset (presentation time - decode time).
struct CttsUnit {
    std::uint32_t sample_count = 0;
    std::int32_t sample_offset = 0;
};

// One edit of `elst`: a stretch of the movie timeline played from the track's media.
struct ElstUnit {
    std::uint64_t segment_duration = 0;  // movie timescale units
    std::int64_t media_time = 0;         // track timescale units; -1: an empty edit
    std::int16_t media_rate_integer = 0;
    std::uint16_t media_rate_fraction = 0;

    bool operator==(const ElstUnit&) const = default;
};

// Each takes the payload of `stbl` and fails with Missing, "can not find <box>", when the box is
// missing, or with Invalid and a text of its own when the box is shorter than what it declares.
std::expected<std::vector<SttsUnit>, MediaError> parse_stts(Bytes stbl);
std::expected<std::vector<StscUnit>, MediaError> parse_stsc(Bytes stbl);
// What a sample of a table of one size for every sample counts as, at least, against the bytes of
// its file. Such tables are CBR audio, whose frames are never this small (an MP3 frame has 24
// bytes at least, a CBR AAC frame at 8 kbit/s and 48 kHz 21), while each sample costs its track
// about 24 bytes of index (its entry, its time): the index of such a track stays within about
// twice its file, as a listed table's stays within a few times its moov.
inline constexpr std::uint32_t kLeastOneSizeBytes = 16;

// A table of one size for every sample describes at most as many as `room` bytes hold, each
// counted as kLeastOneSizeBytes at least.
std::expected<std::vector<StszUnit>, MediaError> parse_stsz(Bytes stbl, std::uint64_t room);
// The head of the payload of `stsz`, checked as parse_stsz checks it: one size for every sample (0:
// the sizes are listed), the count, and the listed sizes.
struct StszHead {
    std::uint32_t uniform = 0;
    std::uint32_t count = 0;
    Bytes entries;
};
std::expected<StszHead, MediaError> read_stsz_head(Bytes stsz, std::uint64_t room);
std::expected<std::vector<StcoUnit>, MediaError> parse_stco(Bytes stbl);
std::expected<std::vector<StcoUnit>, MediaError> parse_co64(Bytes stbl);
std::expected<std::vector<std::uint32_t>, MediaError> parse_stss(Bytes stbl);
std::expected<std::vector<CttsUnit>, MediaError> parse_ctts(Bytes stbl);
// The entries those would read, without reading them (0 where they would fail): of the chunk
// offsets, parse_stco's, else parse_co64's, as a track's tables take them; of the runs, those of
// parse_stsc and parse_stts together.
std::uint64_t chunk_offset_entries(Bytes stbl);
std::uint64_t run_entries(Bytes stbl);
// Takes the payload of `edts`; fails with Missing, "can not find elst", or when the box is shorter than
// its count. Versions 0 (32-bit fields) and 1 (64-bit).
std::expected<std::vector<ElstUnit>, MediaError> parse_elst(Bytes edts);

}  // namespace zeri::file_format::mp4
