// The metadata of an MP4 file (H.264 video, optional AAC audio): its `moov` box reduced to the
// sample tables with per-sample decode times, the parameter sets and the audio configuration; and
// the process-wide cache of it by file path.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_format/file.h"
#include "file_format/cache.h"
#include "file_format/mp4/codec.h"
#include "file_format/mp4/table.h"

namespace zeri::file_format::mp4 {

// The tables of one track. After a successful parse they agree: `stsz` has one entry per sample,
// `timestamps` (and `composition_offsets` when not empty) too, `stts` describes exactly those
// samples, and the chunks of `stco` hand them out in order, each chunk at least one sample.
struct SampleTables {
    std::vector<SttsUnit> stts;
    std::vector<StscUnit> stsc;
    std::vector<StszUnit> stsz;
    std::vector<StcoUnit> stco;
    // Decode time of each sample in timescale units, the first `start_offset`. 64 bits: a long
    // track at a fine timescale passes 2^32 ticks.
    std::vector<std::uint64_t> timestamps;
    // Presentation time - decode time of each sample (`ctts`); empty when the track has none.
    std::vector<std::int32_t> composition_offsets;
    // Ticks to add to every presentation time so that none lies before its decode time: the
    // largest negative composition offset, 0 when there is none.
    std::uint32_t composition_shift = 0;
    std::uint32_t timescale = 0;  // ticks per second
    // Ticks by which the edit list moves the track's presentation: its empty edit less the media
    // time its one edit starts at. 0 without an edit list, or with one of another form, which
    // `edit_list_ignored` tells.
    std::int64_t edit_delay = 0;
    bool edit_list_ignored = false;
    // Ticks already added to every decode time, so that the tracks start where their edit lists
    // (and the video's composition shift) put them relative to each other, none before 0.
    std::uint64_t start_offset = 0;

    std::int64_t composition_offset(std::uint32_t sample) const {
        return sample < composition_offsets.size() ? composition_offsets[sample] : 0;
    }
};

// Audio whose entry does not name AAC (MP3 shares the mp4a entry), which no player of the record
// sends, has no samples here: only its entry, timescale and edit list are read.
struct AudioTrak : SampleTables {
    Mp4a mp4a;
};

// When the file has no video track the video part is empty (no samples, timescale 0, no
// parameter sets).
struct Mp4Meta : SampleTables {
    // Sync samples, numbered from 1 as `stss` stores them; sorted, without repeats, and only
    // numbers of samples the track has.
    std::vector<std::uint32_t> stss;
    Avc1 avc1;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::optional<AudioTrak> audio;

    bool is_sync_sample(std::uint32_t index) const;  // index from 0
};

// A child box: its type and payload, inside the buffer walked.
struct BoxView {
    std::string_view type;
    Bytes payload;
};

// The boxes from `start` on, by their 32-bit sizes, as far as they are whole: the walk stops at a
// size below 8 or a box that runs past the end.
std::vector<BoxView> child_boxes(Bytes buffer, std::size_t start = 0);
// The payload of the first box of `type` from `start` on, or "can not find the box".
std::expected<Bytes, std::string> find_mp4_box(std::string_view type, Bytes buffer, std::size_t start);

// The largest `moov` read into memory.
inline constexpr std::uint64_t kMaxMoovSize = 256ull << 20;

// One track whose tables the record would keep, as its tables declare it, read in place.
struct TrackCensus {
    std::uint64_t samples = 0;  // the count of its sample size table
    std::uint32_t uniform = 0;  // its one size for every sample; 0: the sizes are listed
    Bytes sizes;                // the listed sizes, in the moov the census was taken of
    // The sizes added up: a walk of the listed ones, made only by a bound that needs them.
    std::uint64_t bytes() const;
    // Video: the entries of the sync sample table that name a sample of the track (repeats
    // counted), and the least of them (from 1; 0 when there is none).
    std::uint64_t sync_entries = 0;
    std::uint32_t first_sync = 0;
    // The entries of its chunk offset table, and those of its chunk runs and time runs together.
    std::uint64_t chunks = 0;
    std::uint64_t runs = 0;
};

// The tracks parse_moov keeps (the last video track, the last sound that names AAC), before any
// table is expanded. Of a file the parse accepts, the counts are those of the record it makes.
struct TableCensus {
    std::uint64_t file_size = 0;
    std::uint64_t moov_bytes = 0;      // the payload read, held while the tables are expanded
    TrackCensus video;                 // all 0 without a video track
    std::optional<TrackCensus> audio;  // absent without such sound
    bool audio_configured = false;     // its AudioSpecificConfig parses (is_aac)
};
// The error of a kept track's sample size table that the parse refuses by its head, so that the
// parse says why.
std::expected<TableCensus, MediaError> take_census(Bytes moov, std::uint64_t file_size);

// A caller's bound on what the record of a file would come to, and what it makes of it: the
// reason to refuse the file, or nothing. It must refuse only files the caller would refuse once
// they are read, so that the parse refuses them before it expands their tables.
using TablesBound = std::function<std::expected<void, std::string>(const TableCensus&)>;

// The record from the payload of `moov`; no I/O, no logging. Edit lists are read in their common
// form (an optional empty edit, then one edit at normal rate from a media time); others are left
// aside, their tracks marked. `file_size`: the bytes of the file it came from, which every sample
// lies in. `bound` (when given) judges the census first; its refusal is Invalid with its text.
std::expected<Mp4Meta, MediaError> parse_moov(Bytes moov, std::uint64_t file_size, const TablesBound& bound = {});
// Finds `moov` among the top-level boxes of the file (before or after `mdat`), reads it and parses
// it, all through the one descriptor. A failed read is Unreadable: nothing is known of the file.
// Logs "has audio = true", a missing video `stss` and edit lists left aside.
std::expected<Mp4Meta, MediaError> parse_meta_data(const MediaFile& file, const TablesBound& bound = {});

// Records by file path (the path as the caller gives it) and the identity of the file they were
// read from, handed out as immutable snapshots (in the media caches' store).
using Mp4MetaList = SnapshotCache<Mp4Meta>;

Mp4MetaList& MP4_META_LIST();

// The bytes the tables of a record hold.
std::size_t heap_bytes(const Mp4Meta& meta);
using file_format::heap_bytes;  // a vector's, beside the record's

// Stores the record under the path, replacing any earlier one; returns the stored snapshot.
std::shared_ptr<const Mp4Meta> add_meta_to_cache(std::string path, const FileIdentity& file, Mp4Meta meta);
// The cached record, null when none was read from the file as `file` describes it now.
std::shared_ptr<const Mp4Meta> get_meta_from_cache(const std::string& path, const FileIdentity& file);

}  // namespace zeri::file_format::mp4
