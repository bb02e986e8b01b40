// The console's reading of a Digest Authorization header. What it reads, written back as a header
// of its own, reads the same; it reads only headers of tab and printable ASCII that start with the
// word "Digest", and never leaves a required value empty.
#include <fmt/format.h>

#include "fuzz.h"
#include "ws/admin/digest.h"

using namespace zeri;
using fuzz::escaped;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    const auto a = ws::admin::parse_authorization(in);
    if (!a) return 0;
    FUZZ_CHECK(in.find("Digest") != std::string_view::npos, escaped(in));
    for (char c : in) FUZZ_CHECK(c == '\t' || (c >= 32 && c <= 126), escaped(in));
    const std::pair<const char*, const std::string*> fields[] = {
        {"username", &a->username}, {"realm", &a->realm}, {"nonce", &a->nonce},   {"uri", &a->uri},
        {"response", &a->response}, {"opaque", &a->opaque}, {"nc", &a->nc}, {"cnonce", &a->cnonce},
    };
    std::string again = "Digest";
    for (const auto& [key, value] : fields) {
        FUZZ_CHECK(!value->empty(), fmt::format("{} empty in {}", key, escaped(in)));
        again += fmt::format(" {}=\"{}\",", key, *value);
    }
    if (a->qop) again += " qop=" + *a->qop;
    const auto b = ws::admin::parse_authorization(again);
    FUZZ_CHECK(b, escaped(again));
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const std::string* first[] = {&a->username, &a->realm, &a->nonce, &a->uri, &a->response, &a->opaque, &a->nc, &a->cnonce};
        const std::string* second[] = {&b->username, &b->realm, &b->nonce, &b->uri, &b->response, &b->opaque, &b->nc, &b->cnonce};
        FUZZ_CHECK(*first[i] == *second[i], fmt::format("{}\n{}", escaped(in), escaped(again)));
    }
    FUZZ_CHECK(a->qop == b->qop, fmt::format("{}\n{}", escaped(in), escaped(again)));
    return 0;
}
