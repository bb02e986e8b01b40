// The names of the recording tree, in a zone with daylight-saving changes. The first byte chooses:
// - even: a publish, record-start and segment name are made from the fields that follow; each
//   valid one must be read back to the instant (or times of day) it was made from;
// - odd: the rest as a name; whatever a reader accepts has the shape it reads and the instant
//   that its pieces give.
#include <fuzzer/FuzzedDataProvider.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "core/date.h"
#include "fuzz.h"
#include "rs/nvr/recording.h"

using namespace zeri;
namespace nvr = rs::nvr;

namespace {

int num(std::string_view s, std::size_t at, std::size_t n) { return std::atoi(std::string(s.substr(at, n)).c_str()); }

bool all_digits(std::string_view s, std::initializer_list<std::pair<std::size_t, std::size_t>> pieces) {
    for (auto [at, n] : pieces)
        for (std::size_t i = at; i < at + n; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

void made(FuzzedDataProvider& in) {
    const int y = in.ConsumeIntegralInRange(1970, 2100), mo = in.ConsumeIntegralInRange(1, 12),
              d = in.ConsumeIntegralInRange(1, 31), h = in.ConsumeIntegralInRange(0, 23),
              mi = in.ConsumeIntegralInRange(0, 59), s = in.ConsumeIntegralInRange(0, 59),
              ms = in.ConsumeIntegralInRange(0, 999), h2 = in.ConsumeIntegralInRange(0, 23),
              mi2 = in.ConsumeIntegralInRange(0, 59), s2 = in.ConsumeIntegralInRange(0, 59),
              ms2 = in.ConsumeIntegralInRange(0, 999);
    const auto want = core::local_time_ms(y, mo, d, h, mi, s, ms);
    const std::string publish = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}_{:03}", y, mo, d, h, mi, s, ms);
    FUZZ_CHECK(nvr::get_date_time_from_publish_time(publish) == want, publish);
    const std::string start = fmt::format("{:04}{:02}{:02}_{:02}{:02}", y, mo, d, h, mi);
    FUZZ_CHECK(nvr::get_date_time_from_record_start_time(start) == core::local_time_ms(y, mo, d, h, mi, 0, 0), start);
    const std::string segment = fmt::format("{:02}{:02}{:02}_{:03}_{:02}{:02}{:02}_{:03}.ts", h, mi, s, ms, h2, mi2, s2, ms2);
    const std::uint32_t a = ((h * 60 + mi) * 60 + s) * 1000 + ms, b = ((h2 * 60 + mi2) * 60 + s2) * 1000 + ms2;
    const auto got = nvr::get_start_and_end_time(segment);
    if (b >= a)
        FUZZ_CHECK(got && got->first == a && got->second == b, segment);
    else
        FUZZ_CHECK(!got, segment);
}

void read(std::string_view name) {
    const std::string text = fuzz::escaped(name);
    if (const auto t = nvr::get_date_time_from_publish_time(name)) {
        FUZZ_CHECK(name.size() == 19 && all_digits(name, {{0, 8}, {9, 6}, {16, 3}}), text);
        FUZZ_CHECK(*t == core::local_time_ms(num(name, 0, 4), num(name, 4, 2), num(name, 6, 2), num(name, 9, 2),
                                             num(name, 11, 2), num(name, 13, 2), num(name, 16, 3)),
                   text);
    }
    if (const auto t = nvr::get_date_time_from_record_start_time(name)) {
        FUZZ_CHECK(name.size() == 13 && all_digits(name, {{0, 8}, {9, 4}}), text);
        FUZZ_CHECK(*t == core::local_time_ms(num(name, 0, 4), num(name, 4, 2), num(name, 6, 2), num(name, 9, 2),
                                             num(name, 11, 2), 0, 0),
                   text);
    }
    if (const auto se = nvr::get_start_and_end_time(name)) {
        FUZZ_CHECK(se->first <= se->second, text);
        FUZZ_CHECK(name.size() >= 17 && name[6] == '_', text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_daylight_saving_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        FuzzedDataProvider in(data + 1, size - 1);
        made(in);
    } else {
        read(fuzz::as_text(data + 1, size - 1));
    }
    return 0;
}
