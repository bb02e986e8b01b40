// The segments' bound on what a file's records would come to, judged on the census of its tables
// before they are expanded (a TablesBound for parse_meta_data).
#pragma once
#include <expected>
#include <string>

#include "file_format/mp4/moov.h"

namespace zeri::file_format::mp4 {

// Refuses a file whose cut check_segment_costs would refuse for its samples' records in any case,
// however its segments fall; passes every other file, which the cut then judges.
std::expected<void, std::string> check_segment_records(const TableCensus& census);

}  // namespace zeri::file_format::mp4
