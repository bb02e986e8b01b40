/*
 * Expands the run-length tables of a track into values for single samples and chunks. The range
 * functions build on each other: the stsc runs get their chunk and sample ranges first, the stco
 * chunks take theirs from those runs, and both offset functions rely on the chunk ranges. Sample
 * numbers count from 0 here, chunk numbers from 1.
 */
#include "file_format/mp4/rich_table.h"

#include <algorithm>

namespace zeri::file_format::mp4 {

// Runs of 2 samples by 1000 and 1 by 500 give 0, 1000 and 2000; the final delta shows in no time.
std::vector<std::uint64_t> calculate_time_stamp(std::span<const SttsUnit> stts) {
    std::vector<std::uint64_t> out;
    std::uint64_t total = 0;
    for (const auto& run : stts) total += run.sample_count;
    out.reserve(total);
    std::uint64_t now = 0;
    for (const auto& run : stts)
        for (std::uint32_t i = 0; i < run.sample_count; ++i, now += run.sample_delta) out.push_back(now);
    return out;
}

std::vector<std::int32_t> calculate_composition_offsets(std::span<const CttsUnit> ctts, std::uint32_t sample_count) {
    std::vector<std::int32_t> out;
    out.reserve(sample_count);
    for (const auto& run : ctts) {
        // The list never grows past sample_count, so the subtraction can not wrap. For 5 samples,
        // runs of 3 and 4 contribute 3 and 2.
        const auto n = std::min<std::uint64_t>(run.sample_count, sample_count - out.size());
        out.insert(out.end(), n, run.sample_offset);
    }
    out.resize(sample_count, 0);
    return out;
}

// With 3 chunks, a run from chunk 1 of 4 samples each and one from chunk 3 of 2 samples cover
// chunks 1 to 2 with samples 0 to 7, and chunk 3 with samples 8 to 9.
void update_stsc_sample_range(std::vector<StscUnit>& stsc, std::uint32_t chunk_count) {
    std::uint32_t first_sample = 0;
    for (std::size_t i = 0; i < stsc.size(); ++i) {
        auto& run = stsc[i];
        run.last_chunk = i + 1 < stsc.size() ? stsc[i + 1].first_chunk - 1 : chunk_count;
        const std::uint32_t samples = run.samples_per_chunk * (run.last_chunk + 1 - run.first_chunk);
        run.first_sample = first_sample;
        run.last_sample = first_sample + samples - 1;
        first_sample += samples;
    }
}

void update_stco_sample_range(std::vector<StcoUnit>& stco, std::span<const StscUnit> stsc) {
    for (const auto& run : stsc) {
        const std::uint64_t last = std::min<std::uint64_t>(run.last_chunk, stco.size());
        for (std::uint64_t c = std::max<std::uint32_t>(run.first_chunk, 1); c <= last; ++c) {
            auto& chunk = stco[c - 1];
            // A run's first chunk starts where the run does, and later ones follow the chunk
            // before them; the test for c below 2 keeps c - 2 inside the list.
            chunk.first_sample = c == run.first_chunk || c < 2 ? run.first_sample : stco[c - 2].last_sample + 1;
            chunk.last_sample = chunk.first_sample + run.samples_per_chunk - 1;
        }
    }
}

bool update_sample_offset(std::span<StszUnit> entries, std::span<const StszUnit> stsz, std::span<const StcoUnit> stco) {
    const StszUnit* prev = nullptr;
    const StcoUnit* chunk = nullptr;
    for (auto& entry : entries) {
        const std::uint32_t s = entry.index;
        if (s >= stsz.size()) return false;
        // Consecutive samples of one chunk skip the search and the summing. A sample that opens a
        // chunk must take the other branch, as chunks need not adjoin in the file.
        if (chunk && prev && prev->index + 1 == s && s > chunk->first_sample && s <= chunk->last_sample) {
            entry.offset = prev->offset + prev->size;  // next in the same chunk
        } else {
            // The chunks hand out the samples in order: the last one starting at or before s.
            auto it = std::upper_bound(stco.begin(), stco.end(), s,
                                       [](std::uint32_t v, const StcoUnit& c) { return v < c.first_sample; });
            if (it == stco.begin()) return false;
            chunk = &*std::prev(it);
            // The search looks only at first samples, so a number past the chunk's end has to be
            // caught here.
            if (s > chunk->last_sample || chunk->first_sample > s) return false;
            std::uint64_t offset = chunk->offset;
            // For a chunk at offset 1000 that starts with sample 4, sizes 10 and 20 put sample 6
            // at 1030.
            for (std::uint32_t i = chunk->first_sample; i < s; ++i) offset += stsz[i].size;
            entry.offset = offset;
        }
        prev = &entry;
    }
    return true;
}

void update_all_sample_offset2(std::vector<StszUnit>& stsz, std::span<const StcoUnit> stco) {
    for (const auto& chunk : stco) {
        // Passes over chunks without samples and those starting past the size table; the latter
        // also keeps the size minus 1 below from wrapping on an empty table.
        if (chunk.first_sample > chunk.last_sample || chunk.first_sample >= stsz.size()) continue;
        const std::uint32_t last = std::min<std::uint64_t>(chunk.last_sample, stsz.size() - 1);
        stsz[chunk.first_sample].offset = chunk.offset;
        // Each offset builds on the one just written, so the whole track takes a single pass.
        for (std::uint32_t s = chunk.first_sample + 1; s <= last; ++s) stsz[s].offset = stsz[s - 1].offset + stsz[s - 1].size;
    }
}

}  // namespace zeri::file_format::mp4
