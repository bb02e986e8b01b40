// The TS packets of the video samples of a segment.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "file_format/mp4/avdata.h"
#include "file_format/mp4/moov.h"
#include "file_format/ts/writer/common.h"

namespace zeri::file_format::ts::writer {

// One group per sample, in sample order: access unit delimiter, SPS and PPS on sync samples, the
// sample's NAL units in Annex B; one PES with PTS (decode time + composition offset) and DTS; the
// first packet carries the PCR of the DTS. Continuity counters start at 1. Fails on a sample the
// tables do not know or whose NAL lengths run past its data.
std::expected<std::vector<Group>, std::string> make_ts_group_by_pts(const file_format::mp4::Mp4Meta& meta,
                                                                    std::span<const file_format::mp4::Sample> samples);

}  // namespace zeri::file_format::ts::writer
