// Writing MP4 files of one H.264 track and an optional AAC track: the top-level boxes, the movie
// box, and the repair of time stamp lists before they become sample durations. Sample data is the
// caller's to place; this side only describes it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeri::file_format::mp4 {

struct CountValue {
    std::uint32_t count = 0;
    std::uint32_t value = 0;  // a duration (stts) or a composition offset (ctts)
    bool operator==(const CountValue&) const = default;
};

struct VideoMetaData {
    std::string sps, pps;                    // NAL units with their header byte
    std::vector<std::uint32_t> key_samples;  // 1-based
    std::vector<CountValue> stts;
    std::vector<CountValue> ctts;  // left out of the file when every offset is 0
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;  // absolute file offset of each sample
    std::uint32_t creation_time = 0, modification_time = 0;  // seconds since 1904
    std::uint32_t movie_duration = 0;                        // in the movie time scale
    std::uint32_t movie_timescale = 1000;
    std::uint32_t track_id = 1;
    std::uint32_t track_duration = 0;  // movie time scale
    std::uint32_t media_duration = 0;  // media time scale
    std::uint32_t media_timescale = 90000;
    std::uint16_t width = 0, height = 0;
};

struct AudioMetaData {
    std::vector<CountValue> stts;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    std::uint32_t creation_time = 0, modification_time = 0;
    std::uint32_t track_id = 2;
    std::uint32_t track_duration = 0;  // milliseconds
    std::uint32_t media_duration = 0;  // sample-rate units
    std::uint32_t media_timescale = 0; // the sample rate
    std::uint16_t channels = 0;
    std::uint16_t sample_size = 16;
    std::uint16_t sample_rate = 0;  // low 16 bits of the rate, for the sample entry
    std::uint8_t object_type = 2;
    std::uint8_t sampling_index = 3;
};

// ftyp "mp42", minor 0, compatible "mp42" "avc1": 24 bytes.
std::string make_ftyp();
inline constexpr std::size_t kFtypSize = 24;
// The mdat header for `payload` bytes: 8 bytes while the box size fits 32 bits, else (or when
// `wide`) 16: size 1 and a 64-bit size.
std::string make_mdat_header(std::uint64_t payload, bool wide = false);
inline constexpr std::uint64_t kMaxSmallMdatPayload = 0xFFFFFFFFull - 8;

// The whole moov: mvhd, the video trak, and the audio trak when `audio` is given. Chunk offsets
// go out as co64 in a track whose last offset does not fit 32 bits.
std::string make_moov(const VideoMetaData& video, const AudioMetaData* audio);

// Repairs the first backward step of a time stamp list (wrapped counters, a restarted clock) by
// continuing it from the value before the drop; gaps longer than `limit` are only logged, under
// `log_target`.
inline constexpr std::string_view kMp4WriterLogTarget = "zeri::file_format::mp4::writer";
void handle_rollback_timestamp(std::vector<std::uint32_t>& ts, std::uint32_t limit, std::string_view label,
                               std::string_view log_target = kMp4WriterLogTarget);
// Spreads runs of equal values (every AAC frame of one PES carries the PES time) evenly towards
// the next greater value.
void adjust_timestamp_list(std::vector<std::uint32_t>& ts);
// Sample durations, run-length coded. A single sample gets delta 0.
std::vector<CountValue> make_stts_list(const std::vector<std::uint32_t>& ts);
// Consecutive equal values as (count, value) pairs.
std::vector<CountValue> run_lengths(const std::vector<std::uint32_t>& values);
// Now in seconds since 1904-01-01 UTC, cut to 32 bits.
std::uint32_t get_utc_timestamp();

}  // namespace zeri::file_format::mp4
