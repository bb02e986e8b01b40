// Request body decoding: the first line of the input is the Content-Encoding, the rest the body.
// Whatever the bytes, the output stays within the limit, and a single coding decodes under a
// limit of exactly its output's size and refuses one byte less. The body itself, compressed by
// a coding's own library, decodes back to itself under the same limits.
#include <fmt/format.h>

#include "fuzz.h"
#include "net/body_decode.h"
#include "support/compress.h"

using namespace zeri;
using net::DecodeError;

namespace {

constexpr std::size_t kLimit = 256 * 1024;

void tight_limits(std::string_view encoding, std::string_view body, const std::string& out) {
    const std::string detail = fmt::format("encoding: {}\nbody: {}", fuzz::escaped(encoding), fuzz::escaped(body));
    const auto exact = net::decode_body(encoding, body, out.size());
    FUZZ_CHECK(exact && *exact == out, detail);
    if (out.empty()) return;
    const auto under = net::decode_body(encoding, body, out.size() - 1);
    FUZZ_CHECK(!under && under.error() == DecodeError::TooLarge, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [encoding, body] = fuzz::first_line(fuzz::as_text(data, size));
    const auto out = net::decode_body(encoding, body, kLimit);
    if (out) {
        FUZZ_CHECK(out->size() <= kLimit);
        // A list stops at the first stage that goes over, so only one coding is bounded exactly.
        if (encoding.find(',') == std::string_view::npos) tight_limits(encoding, body, *out);
    }

    struct Coding {
        const char* label;
        std::string (*pack)(std::string_view);
    };
    static const Coding kCodings[] = {
        {"gzip", test::gzip_bytes}, {"deflate", test::deflate_bytes}, {"deflate", test::raw_deflate_bytes},
        {"br", test::brotli_bytes}, {"zstd", test::zstd_bytes},
    };
    // One coding per input, picked by its size: a compressor's set-up costs more than the rest.
    const Coding& c = kCodings[size % std::size(kCodings)];
    tight_limits(c.label, c.pack(body), std::string(body));
    return 0;
}
