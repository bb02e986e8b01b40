// The compact printer fed in pieces against the strict parse: the first byte of the input sets
// the cut, the rest is the text. Whatever the cut, the same bytes as compact() of the parsed
// value (or of its top-level member "list", null when there is none), or a refusal exactly
// where the strict parse refuses.
#include <fmt/format.h>

#include "core/json.h"
#include "fuzz.h"
#include "support/json_pieces.h"

using namespace zeri;
using fuzz::escaped;
using test::printed_in_pieces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const auto parsed = json::parse_strict(text);
    for (const char* member : {"", "list"}) {
        const auto got = printed_in_pieces(text, piece, member);
        const std::string detail = fmt::format("text: {}\npiece: {}, member: {}\nprinted: {}\nstrict: {}", escaped(text),
                                               piece, member, escaped(got ? *got : "error: " + got.error()),
                                               parsed ? json::compact(*parsed) : "error: " + parsed.error());
        FUZZ_CHECK(got.has_value() == parsed.has_value(), detail);
        if (!parsed) continue;
        boost::json::value expected = *parsed;
        if (*member) {
            expected = nullptr;
            if (const auto* o = parsed->if_object())
                if (const auto* m = o->if_contains(member)) expected = *m;
        }
        FUZZ_CHECK(*got == json::compact(expected), detail);
    }
    return 0;
}
