// AMF0 values as a server's commands carry them. Decoding, encoding and decoding again gives the
// same values; whatever the lenient reader keeps of a broken body encodes into bytes that decode
// cleanly.
#include <fmt/format.h>

#include "fuzz.h"
#include "rtmp/amf0.h"

using namespace zeri;

namespace {

std::string as_text(const rtmp::Buffer& b) {
    return fuzz::escaped(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

rtmp::Buffer encode(const std::vector<rtmp::Amf0Value>& values) {
    rtmp::Buffer out;
    for (const auto& v : values) rtmp::encode_amf0(v, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const rtmp::ByteView bytes(data, size);
    auto values = rtmp::decode_amf0(bytes);
    if (values) {
        const rtmp::Buffer first = encode(*values);
        FUZZ_CHECK(first.size() <= size, "encoding grew: " + as_text(first));
        auto again = rtmp::decode_amf0(first);
        FUZZ_CHECK(again.has_value(), "re-encoded bytes do not decode: " + again.error());
        const rtmp::Buffer second = encode(*again);
        FUZZ_CHECK(second == first, fmt::format("not stable:\n{}\n{}", as_text(first), as_text(second)));
    }

    std::vector<rtmp::Amf0Value> kept;
    auto lenient = rtmp::decode_amf0_into(bytes, kept);
    FUZZ_CHECK(lenient.has_value() == values.has_value());
    const rtmp::Buffer partial = encode(kept);
    auto reread = rtmp::decode_amf0(partial);
    FUZZ_CHECK(reread.has_value() && reread->size() == kept.size(),
               "what was kept does not encode into clean values: " + as_text(partial));
    return 0;
}
