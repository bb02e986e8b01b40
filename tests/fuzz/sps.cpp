// The H.264 SPS reader. The first byte chooses how the rest is taken:
// - even: the fields of an SPS, which is then written field by field; the reader must give the
//   picture size that the standard's equations give for those fields;
// - odd: the SPS bytes as they come. Nothing past the end is read (the sanitizer sees to that),
//   once the size is read more bytes change nothing, and every ue(v) the reader takes is the
//   Exp-Golomb code of its value.
#include <fuzzer/FuzzedDataProvider.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "fuzz.h"
#include "media/common/sps.h"
#include "support/ts_fixtures.h"

using namespace zeri;
using fuzz::escaped;
namespace mc = media::common;
namespace fx = test::ts;

namespace {

std::string shown(const std::optional<mc::PictureSize>& s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("nothing");
}

void check_fields(FuzzedDataProvider& in) {
    fx::SpsFields f;
    // The first four carry no chroma fields (144, the removed High 4:4:4, among them).
    constexpr std::uint8_t kProfiles[] = {66, 77, 88, 144, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    f.profile_idc = in.PickValueInArray(kProfiles);
    f.chroma_format_idc = in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    f.separate_colour_plane = in.ConsumeBool();
    f.scaling_matrix = in.ConsumeBool();
    f.poc_type = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    if (f.poc_type == 1) {
        const auto cycle = in.ConsumeIntegralInRange<std::size_t>(0, 255);
        for (std::size_t k = 0; k < cycle; ++k) f.ref_frame_offsets.push_back(in.ConsumeIntegralInRange(-(1 << 30), 1 << 30));
    }
    f.width_mbs = in.ConsumeIntegralInRange<std::uint32_t>(1, 1u << 24);
    f.height_map_units = in.ConsumeIntegralInRange<std::uint32_t>(1, 1u << 24);
    f.frame_mbs_only = in.ConsumeBool();
    if (in.ConsumeBool()) {
        std::array<std::uint32_t, 4> crop{};
        for (auto& c : crop) c = in.ConsumeIntegralInRange<std::uint32_t>(0, 1u << 24);
        f.crop = crop;
    }
    const fx::Bytes sps = fx::make_sps(f);

    // The equations, with the crop units of the chroma format; profiles without chroma fields are 4:2:0.
    const bool high = std::find(std::begin(kProfiles) + 4, std::end(kProfiles), f.profile_idc) != std::end(kProfiles);
    const std::uint32_t chroma = high ? f.chroma_format_idc : 1;
    const bool separate = chroma == 3 && f.separate_colour_plane;
    const std::uint64_t rows = f.frame_mbs_only ? 1 : 2;
    std::uint64_t unit_x = 1, unit_y = rows;
    if (!separate && chroma == 1) unit_x = 2, unit_y = 2 * rows;
    if (!separate && chroma == 2) unit_x = 2;
    const auto crop = f.crop.value_or(std::array<std::uint32_t, 4>{});
    const std::uint64_t width = std::uint64_t{f.width_mbs} * 16 - unit_x * (std::uint64_t{crop[0]} + crop[1]);
    const std::uint64_t height = rows * f.height_map_units * 16 - unit_y * (std::uint64_t{crop[2]} + crop[3]);
    const mc::PictureSize want{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};

    const auto got = mc::get_width_height_from_sps(mc::as_bytes(sps));
    FUZZ_CHECK(got == want, fmt::format("{} instead of {} from {}", shown(got), shown(want), escaped(sps)));
}

bool bit_at(mc::Bytes b, std::size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

void check_bytes(mc::Bytes sps) {
    const auto size = mc::get_width_height_from_sps(sps);
    const std::string text = escaped({reinterpret_cast<const char*>(sps.data()), sps.size()});

    // A prefix that gives a size gives the size of the whole, and bytes after it change nothing.
    for (std::size_t cut : {sps.size() / 2, sps.size() > 0 ? sps.size() - 1 : 0}) {
        const auto part = mc::get_width_height_from_sps(sps.first(cut));
        FUZZ_CHECK(!part || part == size, fmt::format("{} bytes: {}, all: {}, {}", cut, shown(part), shown(size), text));
    }
    if (size) {
        std::vector<std::uint8_t> longer(sps.begin(), sps.end());
        longer.insert(longer.end(), {0x00, 0xFF, 0x80, 0x01});
        FUZZ_CHECK(mc::get_width_height_from_sps(longer) == size, text);
    }

    // ue(v) fields one after the other from where the reader begins: each the code of its value.
    if (sps.size() < 4) return;
    mc::BitReader r(sps, 4);
    for (int field = 0; field < 64; ++field) {
        const std::size_t from = r.bit_position();
        const auto v = mc::read_uev(r);
        if (!v) {
            FUZZ_CHECK(r.bit_position() == from, text);
            break;
        }
        fx::BitWriter w;
        w.ue(*v);
        const std::size_t used = r.bit_position() - from;
        unsigned zeros = 0;
        while ((std::uint64_t{*v} + 1) >> (zeros + 1)) ++zeros;
        FUZZ_CHECK(used == 2 * zeros + 1, fmt::format("{} bits for {} in {}", used, *v, text));
        const mc::Bytes code = mc::as_bytes(w.bytes());
        for (std::size_t k = 0; k < used; ++k)
            FUZZ_CHECK(bit_at(code, k) == bit_at(sps, from + k), fmt::format("{} at bit {} of {}", *v, from, text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        FuzzedDataProvider in(data + 1, size - 1);
        check_fields(in);
    } else {
        // A copy of its own size, so that a read past the end is a read past the allocation.
        const std::vector<std::uint8_t> sps(data + 1, data + size);
        check_bytes(sps);
    }
    return 0;
}
