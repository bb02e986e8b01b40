// The quick request head reader against Beast's parser: whatever head the quick reader takes,
// Beast must read the same way (method, target, version, fields, length, keep-alive, body), also
// under the tightest header limit the quick reader accepts. A head the quick reader leaves goes
// to Beast anyway, so refusing is always allowed.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "fuzz.h"
#include "net/quick_head.h"
#include "net/request_parser.h"

using namespace zeri;
using zeri::fuzz::escaped;

namespace {

constexpr std::size_t kHeaderLimit = 8192;

std::string describe(const net::Request& r) {
    std::string out = fmt::format("{} {}", escaped(r.method_name), escaped(r.target));
    for (const auto& [k, v] : r.headers.items) out += fmt::format(" | {}: {}", escaped(k), escaped(v));
    return out;
}

void same_as_beast(std::string_view in, const net::QuickHead& quick, const net::Request& qreq, std::size_t limit) {
    net::Request breq;
    net::RequestParser parser(breq);
    parser.header_limit(static_cast<std::uint32_t>(limit));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    const std::string detail = fmt::format("limit {}; quick: {}; beast: {} ({})", limit, describe(qreq),
                                           describe(breq), ec.message());
    FUZZ_CHECK(!ec, detail);
    FUZZ_CHECK(parser.is_header_done(), detail);
    FUZZ_CHECK(used == quick.size, fmt::format("head of {} bytes, beast used {}; {}", quick.size, used, detail));
    FUZZ_CHECK(breq.method_name == qreq.method_name, detail);
    FUZZ_CHECK(breq.target == qreq.target, detail);
    FUZZ_CHECK(parser.version() == quick.version, detail);
    FUZZ_CHECK(breq.headers.items == qreq.headers.items, detail);
    FUZZ_CHECK(!parser.chunked() && !parser.upgrade(), detail);
    const auto length = parser.content_length();
    FUZZ_CHECK(length.has_value() == quick.content_length.has_value(), detail);
    if (length) FUZZ_CHECK(*length == *quick.content_length, detail);
    FUZZ_CHECK(parser.keep_alive() == quick.keep_alive, detail);

    // The body: as many bytes as the length says, taken from what follows the head.
    const std::uint64_t want = quick.content_length.value_or(0);
    const std::string_view rest = in.substr(quick.size);
    if (want == 0) {
        FUZZ_CHECK(parser.is_done(), detail);
        return;
    }
    if (rest.size() < want) return;
    std::size_t off = 0;
    while (!parser.is_done() && off < rest.size()) {
        const std::size_t n = parser.put(boost::asio::buffer(rest.data() + off, rest.size() - off), ec);
        FUZZ_CHECK(!ec || ec == boost::beast::http::error::need_more, detail);
        if (n == 0) break;
        off += n;
    }
    FUZZ_CHECK(parser.is_done(), detail);
    FUZZ_CHECK(breq.body == rest.substr(0, static_cast<std::size_t>(want)), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = fuzz::as_text(data, size);
    net::Request req;
    const auto quick = net::read_quick_head(in, kHeaderLimit, req);
    if (!quick) {
        FUZZ_CHECK(req.method_name.empty() && req.target.empty() && req.headers.items.empty());
        return 0;
    }
    FUZZ_CHECK(quick->size <= kHeaderLimit && quick->size <= in.size());
    same_as_beast(in, *quick, req, kHeaderLimit);
    // The smallest limit the quick reader takes this head under must do for Beast too.
    same_as_beast(in, *quick, req, quick->size);
    return 0;
}
