/*
 * Decodes Exp-Golomb numbers on top of bits(), the signed form from the unsigned one.
 */
#include "media/common/reader.h"

namespace zeri::media::common {

std::optional<std::uint32_t> BitReader::ue() {
    const std::size_t start = bit_;
    unsigned zeros = 0;
    for (;;) {
        auto b = bits(1);
        if (!b) break;
        if (*b) {
            auto tail = bits(zeros);
            if (!tail) break;
            // Bits 00101: two zeros, then tail 01, give 4 - 1 + 1 = 4, which se() turns into -2.
            return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *tail);
        }
        if (++zeros > 31) break;
    }
    // Gives back the zeros already consumed.
    bit_ = start;
    return std::nullopt;
}

std::optional<std::int32_t> BitReader::se() {
    auto k = ue();
    if (!k) return std::nullopt;
    auto half = static_cast<std::int64_t>((std::uint64_t{*k} + 1) / 2);
    return static_cast<std::int32_t>(*k % 2 ? half : -half);
}

}  // namespace zeri::media::common
