/*
 * Walks the bits of an H.264 sequence parameter set in their fixed order to reach the picture
 * size, which sits behind many fields of variable length. Most fields are read only to move the
 * reader past them; a few are kept because they decide which fields follow or how the size is
 * worked out. The position in the one BitReader is shared by all the steps, so a read left out or
 * added would shift every value after it. A failed read ends the parse with nullopt.
 */
#include "media/common/sps.h"

namespace zeri::media::common {

namespace {

// Skips one scaling_list(): delta_scale fields while the running scale is not 0.
bool skip_scaling_list(BitReader& r, int size) {
    std::int64_t last_scale = 8;
    std::int64_t next_scale = 8;
    for (int j = 0; j < size; ++j) {
        if (next_scale != 0) {
            auto delta = r.se();
            if (!delta) return false;
            // In C++ the remainder keeps the sign, so 256 is added to bring a negative one into
            // 0..255: a last scale of 8 and a delta of -10 give -2, then 254.
            next_scale = ((last_scale + *delta) % 256 + 256) % 256;
        }
        // Once the scale is 0, the remaining entries take no bits and last_scale stays as it is.
        if (next_scale != 0) last_scale = next_scale;
    }
    return true;
}

// The profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool has_chroma_fields(std::uint8_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86:
        case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::uint32_t> read_uev(BitReader& reader) { return reader.ue(); }

std::optional<PictureSize> get_width_height_from_sps(Bytes sps) {
    if (sps.size() < 4) return std::nullopt;
    const std::uint8_t profile_idc = sps[1];
    // Steps over the header byte, profile, constraint flags and level, which have a fixed length.
    BitReader r(sps, 4);

    if (!read_uev(r)) return std::nullopt;  // seq_parameter_set_id
    // A profile without the chroma fields implies 4:2:0, which is value 1.
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    if (has_chroma_fields(profile_idc)) {
        auto chroma = read_uev(r);
        if (!chroma) return std::nullopt;
        chroma_format_idc = *chroma;
        if (chroma_format_idc == 3) {
            auto sep = r.flag();
            if (!sep) return std::nullopt;
            separate_colour_plane = *sep;
        }
        if (!read_uev(r) || !read_uev(r)) return std::nullopt;  // bit depths
        if (!r.flag()) return std::nullopt;                     // qpprime_y_zero_transform_bypass_flag
        auto matrix = r.flag();
        if (!matrix) return std::nullopt;
        if (*matrix) {
            // Six 4x4 lists come first, then two 8x8 lists, or six of them for 4:4:4.
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                auto present = r.flag();
                if (!present) return std::nullopt;
                if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }

    if (!read_uev(r)) return std::nullopt;  // log2_max_frame_num_minus4
    auto poc_type = read_uev(r);
    if (!poc_type) return std::nullopt;
    if (*poc_type == 0) {
        if (!read_uev(r)) return std::nullopt;
    } else if (*poc_type == 1) {
        if (!r.flag() || !r.se() || !r.se()) return std::nullopt;
        auto cycle = read_uev(r);
        if (!cycle) return std::nullopt;
        // Each offset takes at least one bit, so a huge count ends with the bytes.
        for (std::uint32_t i = 0; i < *cycle; ++i)
            if (!r.se()) return std::nullopt;
    }

    if (!read_uev(r) || !r.flag()) return std::nullopt;  // max_num_ref_frames, gaps_in_frame_num
    auto width_mbs = read_uev(r);
    auto height_units = read_uev(r);
    if (!width_mbs || !height_units) return std::nullopt;
    auto frame_mbs_only = r.flag();
    if (!frame_mbs_only) return std::nullopt;
    if (!*frame_mbs_only && !r.flag()) return std::nullopt;  // mb_adaptive_frame_field_flag
    if (!r.flag()) return std::nullopt;                      // direct_8x8_inference_flag
    auto cropping = r.flag();
    if (!cropping) return std::nullopt;
    std::uint64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (*cropping) {
        for (auto& c : crop) {
            auto v = read_uev(r);
            if (!v) return std::nullopt;
            c = *v;
        }
    }

    // Unsigned 64-bit arithmetic wraps like the 16-bit result it is cut to.
    const std::uint64_t frame_factor = *frame_mbs_only ? 1 : 2;
    const bool subsampled = !separate_colour_plane && (chroma_format_idc == 1 || chroma_format_idc == 2);
    const std::uint64_t crop_x = subsampled ? 2 : 1;
    // Crop offsets count chroma samples, so 4:2:0 doubles them vertically.
    const std::uint64_t crop_y = (!separate_colour_plane && chroma_format_idc == 1 ? 2 : 1) * frame_factor;
    const std::uint64_t width = (std::uint64_t{*width_mbs} + 1) * 16 - crop_x * (crop[0] + crop[1]);
    // For 1080 lines of 4:2:0 frames, height_units is 67 and the bottom crop 4: 68 * 16 - 2 * 4 =
    // 1080.
    const std::uint64_t height = frame_factor * (std::uint64_t{*height_units} + 1) * 16 - crop_y * (crop[2] + crop[3]);
    return PictureSize{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

}  // namespace zeri::media::common
