/*
 * Fetches sample bytes in two steps: read_samples has the offsets filled in from the track's
 * tables, then get_sample_data reads each entry in turn. Small samples are copied out of a shared
 * read-ahead window, larger ones are read straight into their own buffer. The first failure ends
 * the call and drops the samples gathered so far.
 */
#include "file_format/mp4/avdata.h"

#include <algorithm>
#include <cstring>

#include "file_format/mp4/rich_table.h"

namespace zeri::file_format::mp4 {

namespace avdata_detail {

// The samples of a chunk lie one after another: one read fills a window that serves many.
constexpr std::size_t kWindow = 128 * 1024;

}  // namespace avdata_detail

using namespace avdata_detail;

std::expected<std::vector<Sample>, std::string> get_sample_data(const MediaFile& file, std::span<const StszUnit> entries) {
    auto file_size = file.size();
    if (!file_size) return std::unexpected(file_size.error());
    std::vector<Sample> out;
    out.reserve(entries.size());
    std::vector<std::uint8_t> window;
    std::uint64_t window_at = 0;
    for (const auto& entry : entries) {
        // Subtracting avoids the overflow that offset + size could have. It also precedes the
        // resize, so a wrong size cannot allocate more than the file's length.
        if (entry.offset > *file_size || entry.size > *file_size - entry.offset)
            return std::unexpected(std::string("the sample lies beyond the end of the file"));
        Sample sample;
        sample.index = entry.index;
        sample.data.resize(entry.size);
        const bool in_window = entry.offset >= window_at && entry.offset - window_at <= window.size() &&
                               entry.size <= window.size() - (entry.offset - window_at);
        if (!in_window && entry.size < kWindow) {
            // Cut at the end of the file, because read_exact_at fails on a short read. A sample of
            // 400 bytes at 1000 starts a window there; the next one, at 1400, is copied from
            // position 400 without another read.
            window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, *file_size - entry.offset)));
            window_at = entry.offset;
            if (auto ok = file.read_exact_at(window_at, window); !ok) {
                window.clear();
                return std::unexpected(ok.error());
            }
        }
        if (entry.size < kWindow) {
            if (entry.size) std::memcpy(sample.data.data(), window.data() + (entry.offset - window_at), entry.size);
        } else if (auto ok = file.read_exact_at(entry.offset, sample.data); !ok) {
            return std::unexpected(ok.error());
        }
        out.push_back(std::move(sample));
    }
    return out;
}

std::expected<std::vector<Sample>, std::string> read_samples(const MediaFile& file, std::vector<StszUnit> entries,
                                                            const SampleTables& track) {
    // `entries` is this function's own copy, so filling in offsets leaves the caller's list alone.
    if (!update_sample_offset(entries, track.stsz, track.stco))
        return std::unexpected(std::string("a sample of the segment is in no chunk"));
    return get_sample_data(file, entries);
}

}  // namespace zeri::file_format::mp4
