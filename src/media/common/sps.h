// The picture size of an H.264 stream, from its sequence parameter set.
#pragma once
#include <cstdint>
#include <optional>

#include "media/common/reader.h"

namespace zeri::media::common {

struct PictureSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    bool operator==(const PictureSize&) const = default;
};

// One ue(v) field at the reader's position; nullopt (the position kept) when the bits run out.
std::optional<std::uint32_t> read_uev(BitReader& reader);

// `sps` is the NAL unit with its header byte and without start code, emulation-prevention bytes
// left in. Width and height in pixels (modulo 2^16), nullopt when the unit ends before the
// cropping fields have been read.
std::optional<PictureSize> get_width_height_from_sps(Bytes sps);

}  // namespace zeri::media::common
