// H.264 / H.265 byte streams (Annex B): NAL units between start codes.
#pragma once
#include <vector>

#include "media/common/reader.h"

namespace zeri::media::common {

// The units of `stream`, in order and without their start codes (00 00 01 or 00 00 00 01). Bytes
// before the first start code form a unit of their own; a start code within the last four bytes
// is not looked for. The units point into `stream`.
std::vector<Bytes> split_nal_units(Bytes stream);

}  // namespace zeri::media::common
