// What a handler reads from a request's head and body: the first line of the input is the
// Content-Type, the rest the body. Parameters are found without harm; a text body comes out as
// UTF-8 whatever its charset, and a UTF-8 body is taken exactly when it is valid UTF-8.
#include <fmt/format.h>

#include "fuzz.h"
#include "net/extract.h"
#include "util/ascii.h"
#include "util/utf8.h"

using namespace zeri;
using fuzz::escaped;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [type, body] = fuzz::first_line(fuzz::as_text(data, size));
    for (const char* name : {"charset", "boundary", "name", "filename", "filename*"}) {
        (void)net::header_param(type, name);
        (void)net::header_param(type, name, false);
    }
    net::Request req;
    req.headers.add("Content-Type", std::string(type));
    req.body = body;
    const std::string media = net::media_type(req);
    FUZZ_CHECK(media.find(';') == std::string::npos);

    const auto text = net::text_body(req);
    if (text) FUZZ_CHECK(util::is_valid_utf8(*text), fmt::format("{}\n{}", escaped(type), escaped(*text)));
    const std::string charset = util::lower(net::content_type_param(req, "charset").value_or("utf-8"));
    if (charset == "utf-8" || charset == "utf8")
        FUZZ_CHECK(text.has_value() == util::is_valid_utf8(body), fmt::format("{}\n{}", escaped(type), escaped(body)));

    if (auto v = net::json_value(req)) FUZZ_CHECK(net::is_json_content_type(req));
    return 0;
}
