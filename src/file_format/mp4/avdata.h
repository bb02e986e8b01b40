// The bytes of samples, read from the file at the offsets their tables give.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/file.h"
#include "file_format/mp4/moov.h"

namespace zeri::file_format::mp4 {

struct Sample {
    std::vector<std::uint8_t> data;  // the sample's `size` bytes
    std::uint32_t index = 0;         // sample number from 0; indexes the track's tables
};

// The samples in list order, their offsets filled. A sample that does not lie wholly inside the
// file, a failed read or a short one is an error: a segment is never served with bytes missing.
std::expected<std::vector<Sample>, std::string> get_sample_data(const MediaFile& file, std::span<const StszUnit> entries);

// The offsets of the entries from the track's tables, then their bytes.
std::expected<std::vector<Sample>, std::string> read_samples(const MediaFile& file, std::vector<StszUnit> entries,
                                                            const SampleTables& track);

}  // namespace zeri::file_format::mp4
