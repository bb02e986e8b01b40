#include "media/common/annexb.h"

namespace zeri::media::common {

std::vector<Bytes> split_nal_units(Bytes stream) {
    std::vector<Bytes> units;
    const std::size_t n = stream.size();
    std::size_t unit_start = 0;
    std::size_t i = 0;
    while (i + 4 < n) {
        std::size_t code = 0;
        if (stream[i] == 0 && stream[i + 1] == 0) {
            if (stream[i + 2] == 1)
                code = 3;
            else if (stream[i + 2] == 0 && stream[i + 3] == 1)
                code = 4;
        }
        if (code == 0) {
            ++i;
            continue;
        }
        if (i > unit_start) units.push_back(stream.subspan(unit_start, i - unit_start));
        unit_start = i + code;
        // A unit has at least its header byte: the next start code begins after it.
        i = unit_start + 1;
    }
    if (unit_start < n) units.push_back(stream.subspan(unit_start));
    return units;
}

}  // namespace zeri::media::common
