// What the sample tables imply: decode times, composition offsets, the samples of each chunk run
// and of each chunk, and the file offset of each sample.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "file_format/mp4/table.h"

namespace zeri::file_format::mp4 {

// The decode time of every sample `stts` describes (first 0, each the sum of the deltas before
// it). The caller bounds the number of samples beforehand.
std::vector<std::uint64_t> calculate_time_stamp(std::span<const SttsUnit> stts);

// One offset per sample for `sample_count` samples: the runs of `ctts`, cut or padded with 0.
std::vector<std::int32_t> calculate_composition_offsets(std::span<const CttsUnit> ctts, std::uint32_t sample_count);

// The derived fields of the runs: `last_chunk` (the next run's first chunk - 1; for the last run
// `chunk_count`), `first_sample` and `last_sample`. 32-bit arithmetic; the caller checks that the
// runs are ordered and add up.
void update_stsc_sample_range(std::vector<StscUnit>& stsc, std::uint32_t chunk_count);
// The samples of each chunk from the runs; chunk numbers outside the list are skipped.
void update_stco_sample_range(std::vector<StcoUnit>& stco, std::span<const StscUnit> stsc);

// Fills the `offset` of each listed sample (ascending sample numbers, as a segment lists them)
// from its chunk's offset and the sizes of the chunk's samples before it. False, with the rest
// left as they were, at an entry that no chunk covers.
bool update_sample_offset(std::span<StszUnit> entries, std::span<const StszUnit> stsz, std::span<const StcoUnit> stco);
// Fills the `offset` of every sample of the track, chunk by chunk.
void update_all_sample_offset2(std::vector<StszUnit>& stsz, std::span<const StcoUnit> stco);

}  // namespace zeri::file_format::mp4
