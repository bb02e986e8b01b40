/*
 * Serialises one SPS and one PPS into an AVC configuration record, appending its fields in order.
 */
#include "media/common/avc_config.h"

namespace zeri::media::common {

std::vector<std::uint8_t> make_avc_seq_header(Bytes sps, Bytes pps) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < sps.size() ? sps[i] : 0; };
    std::vector<std::uint8_t> out;
    // 11 is the six fixed bytes, two 2-byte lengths and the PPS count.
    out.reserve(11 + sps.size() + pps.size());
    // 0xE1 is three set reserved bits and an SPS count of 1.
    out.insert(out.end(), {0x01, at(1), at(2), at(3), 0xFF, 0xE1});
    auto put_unit = [&](Bytes unit) {
        out.push_back(static_cast<std::uint8_t>(unit.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    };
    put_unit(sps);
    out.push_back(0x01);
    put_unit(pps);
    return out;
}

}  // namespace zeri::media::common
